"""Packed files made by hand, a few lines each, for the forms no tool here
writes (RAR, LHA), for seeds (an RPM without rpmbuild) and for the odd and
hostile ones: zips whose two indexes
disagree, dictionaries edited in place, sparse members, programs with an
archive behind them."""
import functools
import io
import lzma
import random
import re
import stat
import struct
import tarfile
import zlib

import fixture_cache

PATTERN = re.compile(rb"flash.:/", re.S)


@functools.lru_cache(maxsize=None)
def _filler_bytes(size, seed):
    rng = random.Random(seed)
    pieces = [b"flash0:\\", b"flash1:|", b"flash2;/", b"flashes ", b"/flash:/ ", b"boot ", b"0:/ ", b"7:/ ",
              b"data ", b"\n"]
    out = bytearray()
    while len(out) < size:
        out += pieces[rng.randrange(len(pieces))]
    del out[size:]
    assert PATTERN.search(bytes(out)) is None
    return bytes(out)


def filler(size, seed=1):
    """Text that compresses well and is full of near misses, so that a
    compressor codes an occurrence put into it as references, not as the
    plain bytes; it holds no occurrence of its own."""
    return bytearray(_filler_bytes(size, seed))


def holding(size, at, seed=1):
    """`size` bytes of filler with one occurrence at `at`."""
    data = filler(size, seed)
    data[at:at + 8] = b"flash7:/"
    return bytes(data)


def deflate_raw(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


# Zip pieces, so that the directory and the local headers can say different things.
def zip_local(name, method, data, packed, flags=0, sizes=True):
    crc, cs, us = (zlib.crc32(data), len(packed), len(data)) if sizes else (0, 0, 0)
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0, crc, cs, us, len(name), 0) + name + packed


def zip_central(name, method, data, packed, offset, flags=0, packed_size=None, size=None, crc=None):
    packed_size = len(packed) if packed_size is None else packed_size
    size = len(data) if size is None else size
    crc = zlib.crc32(data) if crc is None else crc
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, 0, 0, crc, packed_size, size,
                       len(name), 0, 0, 0, 0, 0, offset) + name


def zip_end(count, directory, directory_at):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(directory), directory_at, 0)


def many_entries(count, name=b"", data=b""):
    """`count` local entries, each storing `data` under `name`, and their
    directory entries for a directory that starts where they end: a zip
    of more members than zipfile writes in good time."""
    local = zip_local(name, 0, data, data)
    central = b"".join(zip_central(name, 0, data, data, i * len(local)) for i in range(count))
    return local * count, central


def rar4(name, data):
    """A RAR 4 archive of one stored file."""
    def block(kind, flags, body):
        head = struct.pack("<BHH", kind, flags, 7 + len(body)) + body
        return struct.pack("<H", zlib.crc32(head) & 0xFFFF) + head
    archive = block(0x73, 0, struct.pack("<HI", 0, 0))
    header = struct.pack("<IIBIIBBHI", len(data), len(data), 0, zlib.crc32(data), 0x21000000, 20, 0x30,
                         len(name), 0x20) + name
    return b"Rar!\x1a\x07\x00" + archive + block(0x74, 0x8000, header) + data + bytes.fromhex("c43d7b00400700")


def _crc16(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def lha(name, data):
    """An LHA archive of one stored (-lh0-) file, with a level 0 header."""
    header = b"-lh0-" + struct.pack("<IIIBBB", len(data), len(data), 0x21000000, 0x20, 0, len(name)) + name + \
        struct.pack("<H", _crc16(data))
    return bytes([len(header), sum(header) & 0xFF]) + header + data + b"\0"


def mz_stub(size=4096):
    """The start of a Windows program: what a self-extractor puts first."""
    return b"MZ" + random.Random(99).randbytes(size - 2).replace(b"flash", b"flasH")


def lzma_alone(data, dictionary):
    """An .lzma stream whose header gives `dictionary`, which need not be
    one the encoder could have used: the decoder takes the header's word."""
    packed = bytearray(lzma.compress(data, lzma.FORMAT_ALONE, filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 20}]))
    struct.pack_into("<I", packed, 1, dictionary)
    return bytes(packed)


def xz_with_dictionary(data, dict_code):
    """An .xz stream of one block whose LZMA2 dictionary is given by its
    one-byte code (40 is 4 GiB - 1, 37 is 768 MiB, 36 is 512 MiB), with the
    block header's CRC made to match."""
    packed = bytearray(lzma.compress(data, lzma.FORMAT_XZ, filters=[{"id": lzma.FILTER_LZMA2, "dict_size": 1 << 20}]))
    at = 12  # the block header, after the stream header
    size = (packed[at] + 1) * 4
    header = packed[at:at + size]
    # Filter flags: id 0x21, one byte of properties, the dictionary code.
    where = bytes(header).index(b"\x21\x01", 2)
    header[where + 2] = dict_code
    struct.pack_into("<I", header, size - 4, zlib.crc32(bytes(header[:size - 4])))
    packed[at:at + size] = header
    return bytes(packed)


# Tar pieces, so that a header can say what no writer would.
TAR_END = bytes(1024)


def tar_header(name, size, kind=b"0", magic=b"ustar\x0000", fields=()):
    """A tar header with its checksum made to match; `fields` are (offset,
    bytes) written over it first, the size field's among them when it is to
    say other than `size`."""
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:124] = b"0000644\0" b"0000000\0" b"0000000\0"
    h[124:136] = b"%011o\0" % size
    h[136:148] = b"00000000000\0"
    h[156:157] = kind
    h[257:265] = magic
    for at, value in fields:
        h[at:at + len(value)] = value
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


def tar_padded(data):
    return data + bytes(-len(data) % 512)


def tar_entry(name, data, **header):
    return tar_header(name, len(data), **header) + tar_padded(data)


def pax_record(key, value, blanks=b" "):
    """"LENGTH KEY=VALUE\n", its length counting itself."""
    body = blanks + key + b"=" + value + b"\n"
    n = len(body) + 1
    while len(str(n)) + len(body) != n:
        n += 1
    return str(n).encode() + body


def pax_header(records, kind=b"x"):
    """A pax header ('x', Solaris's 'X' or global 'g') of (key, value) records."""
    return tar_entry(b"PaxHeader", b"".join(pax_record(k, v) for k, v in records), kind=kind)


def tar_entries(data):
    """The (header, data) of each entry of a tar, to the end blocks."""
    out, at = [], 0
    while at + 512 <= len(data) and any(data[at:at + 512]):
        header = data[at:at + 512]
        size = int(header[124:136].strip(b"\0 ") or b"0", 8)
        out.append((header, data[at + 512:at + 512 + size]))
        at += 512 + size + (-size % 512)
    return out


def pax_records(text):
    """The (key, value) records of a pax header's text."""
    out = []
    while text:
        length = int(text.split(b" ", 1)[0])
        key, value = text[:length].split(b" ", 1)[1][:-1].split(b"=", 1)
        out.append((key, value))
        text = text[length:]
    return out
def xz_block_spans(packed):
    """Where each block of a one-stream .xz lies, as (start, unpadded size),
    from the index its footer points to."""
    backward = (struct.unpack_from("<I", packed, len(packed) - 8)[0] + 1) * 4
    index = packed[len(packed) - 12 - backward:len(packed) - 12]

    def vli(at):
        value, shift = 0, 0
        while True:
            b = index[at]
            value |= (b & 0x7F) << shift
            at, shift = at + 1, shift + 7
            if not b & 0x80:
                return value, at
    count, at = vli(1)
    spans, start = [], 12
    for _ in range(count):
        unpadded, at = vli(at)
        _, at = vli(at)
        spans.append((start, unpadded))
        start += (unpadded + 3) // 4 * 4
    return spans


def _xz_vli(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def xz_of_blocks(blocks):
    """An .xz stream (CRC32 checks) with one block for each of the given
    byte strings, each block header giving its sizes as a multi-threaded xz
    writes them; an empty string is an empty block, as valid as any."""
    out = bytearray(b"\xfd7zXZ\x00\x00\x01" + struct.pack("<I", zlib.crc32(b"\x00\x01")))
    records = bytearray()
    packed_of = {}
    for data in blocks:
        if data not in packed_of:
            packed = lzma.compress(data, lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "dict_size": 1 << 20}])
            # Flags: one filter, both sizes; LZMA2, one byte of properties, 16: a dictionary of 1 MiB.
            header = b"\xc0" + _xz_vli(len(packed)) + _xz_vli(len(data)) + b"\x21\x01\x10"
            header += bytes(-(len(header) + 1) % 4)
            header = bytes([(len(header) + 1 + 4) // 4 - 1]) + header
            header += struct.pack("<I", zlib.crc32(header))
            block = header + packed + bytes(-len(packed) % 4) + struct.pack("<I", zlib.crc32(data))
            packed_of[data] = (block, len(header) + len(packed) + 4)
        block, unpadded = packed_of[data]
        out += block
        records += _xz_vli(unpadded) + _xz_vli(len(data))
    index = b"\x00" + _xz_vli(len(blocks)) + records
    index += bytes(-len(index) % 4)
    index += struct.pack("<I", zlib.crc32(index))
    out += index
    tail = struct.pack("<I", len(index) // 4 - 1) + b"\x00\x01"
    out += struct.pack("<I", zlib.crc32(tail)) + tail + b"YZ"
    return bytes(out)


def sparse_tar(name, chunks, size):
    """A tar (PAX, GNU sparse 0.1) whose member of `size` bytes holds the
    given (offset, bytes) chunks and holes between them."""
    mapping = ",".join(f"{offset},{len(data)}" for offset, data in chunks)
    info = tarfile.TarInfo(name)
    body = b"".join(data for _, data in chunks)
    info.size = len(body)
    info.pax_headers = {"GNU.sparse.major": "0", "GNU.sparse.minor": "1", "GNU.sparse.size": str(size),
                        "GNU.sparse.numblocks": str(len(chunks)), "GNU.sparse.map": mapping}
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as t:
        t.addfile(info, io.BytesIO(body))
    return out.getvalue()


def tar_of(members, form=tarfile.USTAR_FORMAT):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=form) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def tar_first_named(first, members):
    """A tar whose first member is named by the bytes `first`, which may
    look like another format's magic, then the given (name, bytes)."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT, encoding="latin-1") as t:
        for name, data in [(first.decode("latin-1"), b"first member\n")] + list(members):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def narrow_compress(data, flags):
    """A compress (.Z) stream whose flags byte is `flags`, each byte coded
    as a 9-bit literal: the codes a table narrower than 9 bits gives, and
    valid in any other."""
    out, bits, held = bytearray(b"\x1f\x9d" + bytes([flags])), 0, 0
    for b in data:
        bits |= b << held
        held += 9
        while held >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            held -= 8
    if held:
        out.append(bits & 0xFF)
    return bytes(out)


def lzma_alone_by_7z(data_dir, data, lc, lp=0, pb=2):
    """An .lzma stream of `data` with `lc` literal context bits (up to 8)
    and `lp` literal position bits: liblzma neither writes nor reads more
    than lc + lp = 4, but 7z does. 7z packs it into a 7z, whose coder
    properties and packed stream are put behind an .lzma header giving the
    size; as in a 7z, the stream has no end marker."""
    from pathlib import Path
    Path(data_dir, "raw.bin").write_bytes(data)
    out = Path(data_dir) / "raw.7z"
    fixture_cache.tool_run(["7z", "a", "-bd", "-mhc=off", f"-m0=LZMA:lc={lc}:lp={lp}:pb={pb}:d=64k", str(out),
                            "raw.bin"], out, data_dir)
    packed = out.read_bytes()
    out.unlink()
    Path(data_dir, "raw.bin").unlink()
    header_at = 32 + struct.unpack_from("<Q", packed, 12)[0]
    header = packed[header_at:header_at + struct.unpack_from("<Q", packed, 20)[0]]
    at = header.index(b"\x03\x01\x01\x05") + 4  # the LZMA coder's id, then its 5 bytes of properties
    return header[at:at + 5] + struct.pack("<Q", len(data)) + packed[32:header_at]


def ar_of(members):
    out = bytearray(b"!<arch>\n")
    for name, data in members:
        out += f"{name:<16}{0:<12}{0:<6}{0:<6}{100644:<8}{len(data):<10}`\n".encode() + data
        if len(data) % 2:
            out += b"\n"
    return bytes(out)


def _vint(n):
    out = bytearray()
    while True:
        b, n = n & 0x7F, n >> 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _rar5_block(kind, body, data_size=None, extra=b""):
    flags = (0x01 if extra else 0) | (0x02 if data_size is not None else 0)
    fields = _vint(kind) + _vint(flags)
    if extra:
        fields += _vint(len(extra))
    if data_size is not None:
        fields += _vint(data_size)
    fields += body + extra
    head = _vint(len(fields)) + fields
    return struct.pack("<I", zlib.crc32(head)) + head


def _rar5_file(name, data, folder, attributes, host, info, extra=b""):
    body = _vint(0x04 | (0x01 if folder else 0)) + _vint(len(data)) + _vint(attributes) + \
        struct.pack("<I", zlib.crc32(data)) + _vint(info) + _vint(host) + _vint(len(name)) + name
    return _rar5_block(2, body, data_size=len(data), extra=extra) + data


_RAR5_START = b"Rar!\x1a\x07\x01\x00" + _rar5_block(1, _vint(0))
_RAR5_END = _rar5_block(5, _vint(0))


def rar5(entries):
    """A RAR 5 archive of (name, data, method, dictionary bits, is a folder)
    entries; with method 0 the data is stored as it is, otherwise it is
    whatever bytes are given."""
    out = _RAR5_START
    for name, data, method, dictionary, folder in entries:
        out += _rar5_file(name, data, folder, 0x20, 1, (method << 7) | (dictionary << 10))
    return out + _RAR5_END


def rar5_unix(entries):
    """A RAR 5 archive as rar makes it on Unix, stored, of (name, mode, data,
    link) entries: `link` is the target of a symbolic link (a mode of
    S_IFLNK) or of a hard link (any other mode), else None."""
    out = _RAR5_START
    for name, mode, data, link in entries:
        extra = b""
        if link is not None:
            # A redirection record: a Unix symbolic link (1) or a hard link (4).
            record = _vint(5) + _vint(1 if stat.S_ISLNK(mode) else 4) + _vint(0) + _vint(len(link)) + link
            extra = _vint(len(record)) + record
        out += _rar5_file(name, data, stat.S_ISDIR(mode), mode, 1, 0, extra)
    return out + _RAR5_END


def seven_zip_with_coder_props(data_dir, coder, props_for):
    """A 7z of one file, made by 7z with an uncompressed header, whose
    coder's properties are then rewritten by `props_for(old)`, with the
    header's CRCs made to match again: so its dictionary or model can ask
    for far more memory than any tool used to make it."""
    from pathlib import Path
    out = Path(data_dir) / "made.7z"
    fixture_cache.tool_run(["7z", "a", "-bd", "-mhc=off", f"-m0={coder}", str(out), "boot.bin"], out, data_dir)
    packed = bytearray(out.read_bytes())
    out.unlink()
    header_at = 32 + struct.unpack_from("<Q", packed, 12)[0]
    header_size = struct.unpack_from("<Q", packed, 20)[0]
    header = bytes(packed[header_at:header_at + header_size])
    ids = {"LZMA2": b"\x21\x21\x01", "PPMd": b"\x23\x03\x04\x01\x05"}
    key = ids[coder.split(":")[0]]
    at = header.index(key) + len(key)
    size = key[-1]
    new = props_for(header[at:at + size])
    packed[header_at + at:header_at + at + size] = new
    struct.pack_into("<I", packed, 28, zlib.crc32(bytes(packed[header_at:header_at + header_size])))
    struct.pack_into("<I", packed, 8, zlib.crc32(bytes(packed[12:32])))
    return bytes(packed)


def rpm(payload):
    """An RPM package's shape: a lead, a signature header padded to 8 bytes,
    a header of made-up entries, then `payload`."""
    def header(entries, size):
        return b"\x8e\xad\xe8\x01\0\0\0\0" + struct.pack(">II", entries, size) + bytes(16 * entries) + b"\x5a" * size
    lead = (b"\xed\xab\xee\xdb\x03\x00\x00\x00\x00\x01" + b"game-1.0-1").ljust(76, b"\0") + b"\x00\x01\x00\x05"
    signature = header(1, 5)
    return lead.ljust(96, b"\0") + signature + bytes(-len(signature) % 8) + header(2, 40) + payload
