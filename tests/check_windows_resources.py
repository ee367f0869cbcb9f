#!/usr/bin/env python3
"""Compiles the Windows resource script and checks what the executable would
carry: icon group 1 holding icon 30001 (25 x 25, 8 bits, grey palette, no
transparent pixel), and one version record with exactly the expected fields.

usage: check_windows_resources.py WINDRES RC_FILE WORK_DIR
"""
import struct
import subprocess
import sys
from pathlib import Path

RT_ICON, RT_VERSION, RT_GROUP_ICON = 3, 16, 14
LANG_EN_US = 0x0409

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def align4(n):
    return (n + 3) & ~3


def read_id(data, pos):
    if struct.unpack_from("<H", data, pos)[0] == 0xFFFF:
        return struct.unpack_from("<H", data, pos + 2)[0], pos + 4
    end = pos
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def resources(data):
    """Entries of a .res file as (type, name, language, bytes)."""
    pos, out = 0, []
    while pos + 8 <= len(data):
        size, header = struct.unpack_from("<II", data, pos)
        kind, p = read_id(data, pos + 8)
        name, p = read_id(data, p)
        p = align4(p)
        _version, _flags, lang = struct.unpack_from("<IHH", data, p)
        body = data[pos + header:pos + header + size]
        if size:
            out.append((kind, name, lang, body))
        pos = align4(pos + header + size)
    return out


def version_node(data, pos):
    """One node of a version record: (key, value bytes, value is text, children)."""
    length, value_length, is_text = struct.unpack_from("<HHH", data, pos)
    key_end = pos + 6
    while struct.unpack_from("<H", data, key_end)[0] != 0:
        key_end += 2
    key = data[pos + 6:key_end].decode("utf-16-le")
    p = align4(key_end + 2)
    value_size = value_length * 2 if is_text else value_length
    value = data[p:p + value_size]
    p = align4(p + value_size)
    children = []
    while p < pos + length:
        child, next_p = version_node(data, p)
        children.append(child)
        p = next_p
    return (key, value, is_text, children), align4(pos + length)


def text(value):
    return value.decode("utf-16-le").split("\0")[0]


def main():
    windres, rc, work = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
    work.mkdir(parents=True, exist_ok=True)
    res = work / "vorlane.res"
    subprocess.run([windres, "--preprocessor=cpp", "-I", str(rc.parent), "-O", "res", str(rc), "-o", str(res)],
                   check=True)
    entries = resources(res.read_bytes())
    for kind, name, lang, _ in entries:
        check(lang == LANG_EN_US, f"resource {kind}/{name} has language {lang:#06x}")

    groups = [(n, b) for k, n, _, b in entries if k == RT_GROUP_ICON]
    icons = {n: b for k, n, _, b in entries if k == RT_ICON}
    check([n for n, _ in groups] == [1], f"icon groups {[n for n, _ in groups]}, want [1]")
    check(list(icons) == [30001], f"icons {list(icons)}, want [30001]")
    if groups and 30001 in icons:
        group = groups[0][1]
        _, kind, count = struct.unpack_from("<HHH", group, 0)
        width, height, _, _, _, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6)
        check((kind, count, icon_id) == (1, 1, 30001), "group 1 must hold exactly icon 30001")
        check((width, height, bits) == (25, 25, 8), f"group entry {width}x{height}x{bits}")
        image = icons[30001]
        check(size == len(image), "group entry size differs from the icon's")
        _, w, h2, _, bpp = struct.unpack_from("<IiiHH", image, 0)
        check((w, h2, bpp) == (25, 50, 8), f"icon image {w}x{h2 // 2}x{bpp}")
        palette = image[40:40 + 1024]
        check(all(palette[i] == palette[i + 1] == palette[i + 2] for i in range(0, 1024, 4)),
              "icon palette holds a colour that is not grey")
        mask = image[40 + 1024 + 28 * 25:]
        check(len(mask) == 4 * 25 and not any(mask), "icon has transparent pixels")

    versions = [(n, b) for k, n, _, b in entries if k == RT_VERSION]
    check([n for n, _ in versions] == [1], "want exactly one version record, named 1")
    if versions:
        (key, fixed, _, children), _ = version_node(versions[0][1], 0)
        check(key == "VS_VERSION_INFO", f"root key {key}")
        fields = struct.unpack("<13I", fixed)
        check(fields[0] == 0xFEEF04BD, "fixed part signature")
        check(fields[2:6] == (0x00010000, 0, 0x00010000, 0), f"fixed versions {fields[2:6]}")
        check(fields[6:8] == (0, 0), "file flags mask and flags must be 0")
        check(fields[8:13] == (0x4, 0x1, 0, 0, 0), f"os, type, subtype, date {fields[8:13]}")
        by_key = {c[0]: c for c in children}
        check(sorted(by_key) == ["StringFileInfo", "VarFileInfo"], f"children {sorted(by_key)}")
        if "StringFileInfo" in by_key:
            tables = by_key["StringFileInfo"][3]
            check([t[0] for t in tables] == ["040904B0"], f"string tables {[t[0] for t in tables]}")
            strings = [(s[0], text(s[1])) for s in tables[0][3]] if tables else []
            want = [("CompanyName", "Quennet"), ("ProductName", "Vorlane"), ("FileVersion", "1.00"),
                    ("ProductVersion", "1.00"), ("InternalName", "Vorlane_1.0"),
                    ("OriginalFilename", "Vorlane_1.0.exe")]
            check(strings == want, f"strings {strings}")
        if "VarFileInfo" in by_key:
            var = by_key["VarFileInfo"][3]
            check([v[0] for v in var] == ["Translation"], "VarFileInfo must hold Translation")
            if var:
                check(struct.unpack("<HH", var[0][1]) == (0x0409, 1200), "translation must be 0x0409, 1200")

    for f in failures:
        print("FAIL:", f)
    print(f"windows resources: {'FAILED' if failures else 'ok'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
