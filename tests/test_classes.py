#!/usr/bin/env python3
"""Prints the test classes of a Python test program, one a line, in the
order they are written: the unittest.TestCase classes with a test method
of their own or from a class of the same file. Or, given a class, its
test methods as CLASS.METHOD. Read from the source, not imported, so
that CMake can ask at configure time and run each class, or each method
of a long class, as a test of its own.

usage: test_classes.py PROGRAM.py [CLASS]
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

    def tests(name, seen=()):
        """The class's test methods, its own first, then its bases'."""
        node = classes.get(name)
        if node is None or name in seen:
            return []
        own = [f.name for f in node.body
               if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef)) and f.name.startswith("test")]
        for b in bases(node):
            own += [t for t in tests(b, seen + (name,)) if t not in own]
        return own

    return {name: tests(name) for name in classes if is_case(name) and tests(name)}


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        found = test_classes(f.read())
    if len(sys.argv) > 2:
        print("\n".join(f"{sys.argv[2]}.{t}" for t in found[sys.argv[2]]))
    else:
        print("\n".join(found))
