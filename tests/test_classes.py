#!/usr/bin/env python3
"""Prints the test classes of a Python test program, one a line, in the
order they are written: the unittest.TestCase classes with a test method
of their own or from a class of the same file. Read from the source, not
imported, so that CMake can ask at configure time and run each class as
a test of its own.

usage: test_classes.py PROGRAM.py
"""
import ast
import sys


def test_classes(source):
    tree = ast.parse(source)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def bases(node):
        return [b.attr if isinstance(b, ast.Attribute) else b.id for b in node.bases
                if isinstance(b, (ast.Name, ast.Attribute))]

    def is_case(name, seen=()):
        node = classes.get(name)
        if node is None or name in seen:
            return name == "TestCase"
        return any(is_case(b, seen + (name,)) for b in bases(node))

    def has_tests(name, seen=()):
        node = classes.get(name)
        if node is None or name in seen:
            return False
        own = any(isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef)) and f.name.startswith("test")
                  for f in node.body)
        return own or any(has_tests(b, seen + (name,)) for b in bases(node))

    return [name for name in classes if is_case(name) and has_tests(name)]


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        print("\n".join(test_classes(f.read())))
