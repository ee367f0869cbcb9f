#include "unpack/core/formats.h"

#include <archive.h>

#include <algorithm>
#include <cstring>

#include "unpack/core/budget.h"
#include "unpack/core/bytes.h"
#include "unpack/images/image_formats.h"

namespace vorlane::unpack {

// The rows whose formats are read by decoders of their own, each in its
// decoder's file.
extern const Format kLzopFormat;
extern const Format kArjFormat;
extern const Format kUuFormat;

// The decoders of the streams whose rows are here, each made in its file.
std::unique_ptr<Source> openGzip(const ReaderInput& in);
std::unique_ptr<Source> openBzip2(const ReaderInput& in);
std::unique_ptr<Source> openLzma(const ReaderInput& in);
std::unique_ptr<Source> openZstd(const ReaderInput& in);
std::unique_ptr<Source> openLz4(const ReaderInput& in);
std::unique_ptr<Source> openRpm(const ReaderInput& in);
std::unique_ptr<Source> openSwf(const ReaderInput& in);
std::unique_ptr<Source> openCompress(const ReaderInput& in);
// The readers of entries, each made in its file.
std::unique_ptr<EntryReader> openTar(const ReaderInput& in);
std::unique_ptr<EntryReader> openAr(const ReaderInput& in);
std::unique_ptr<EntryReader> openZip(const ReaderInput& in);
std::unique_ptr<EntryReader> openSevenZip(const ReaderInput& in);
std::unique_ptr<EntryReader> openPartitions(const ReaderInput& in);
std::unique_ptr<EntryReader> openRefused(const ReaderInput& in);
std::unique_ptr<EntryReader> openLibarchive(const ReaderInput& in);

namespace {

constexpr std::uint64_t MiB = 1 << 20;

bool startsWith(const unsigned char* head, std::size_t size, std::string_view magic, std::size_t at = 0) {
    return size >= at + magic.size() && std::memcmp(head + at, magic.data(), magic.size()) == 0;
}

// A tar header without the ustar magic (the oldest form): its checksum, the
// sum of its bytes with the checksum field counted as spaces, must match,
// summed as unsigned bytes or, as some old writers did, as signed ones.
bool isOldTarHeader(const unsigned char* h, std::size_t size) {
    if (size < 512 || h[0] == 0) return false;
    std::uint32_t stored = 0;
    int digits = 0;
    for (int i = 148; i < 156; ++i) {
        const unsigned char c = h[i];
        if (c >= '0' && c <= '7') {
            stored = stored * 8 + (c - '0');
            ++digits;
        } else if (c != ' ' && c != 0) {
            return false;
        } else if (digits > 0) {
            break;
        }
    }
    if (digits == 0) return false;
    std::uint32_t sum = 0;
    std::int32_t signedSum = 0;
    for (int i = 0; i < 512; ++i) {
        const unsigned char c = (i >= 148 && i < 156) ? ' ' : h[i];
        sum += c;
        signedSum += static_cast<signed char>(c);
    }
    return sum == stored || static_cast<std::uint32_t>(signedSum) == stored;
}

// A dictionary size 2^n or 2^n + 2^(n-1), or UINT32_MAX: the only ones xz
// takes when it tells a stream's format from its bytes, and the ones 7z
// takes too.
bool isUsualDictionary(std::uint32_t d) {
    if (d == UINT32_MAX) return true;
    if (d == 0) return false;
    std::uint32_t rounded = d - 1;
    rounded |= rounded >> 2;
    rounded |= rounded >> 3;
    rounded |= rounded >> 4;
    rounded |= rounded >> 8;
    rounded |= rounded >> 16;
    return rounded + 1 == d;
}

// The dictionaries libarchive's lzma bid takes: 4 KiB to 128 MiB by
// powers of two, and, for a stream of the usual properties and no size,
// any whole number of MiB from 3 to 63 (what xz used when it had little
// memory).
bool isLibarchiveDictionary(std::uint32_t d, unsigned char properties, std::uint64_t size) {
    if (d >= (1U << 12) && d <= (1U << 27) && (d & (d - 1)) == 0) return true;
    return (properties == 0x5d || properties == 0x5e) && size == UINT64_MAX && d >= (3U << 20) && d <= (63U << 20) &&
           (d & ((1U << 20) - 1)) == 0;
}

// The lzma "alone" header has no magic: 13 bytes of properties,
// dictionary and size, then the range coder's first byte, always zero.
// xz takes a stream as lzma when its dictionary is a usual one, its
// properties are ones liblzma decodes (lc + lp at most 4), and its size is
// unknown or at most 256 GiB; 7z also takes any lc, lp and pb, and sizes
// below 2^56 whose first symbol can be a literal; bsdtar takes any header
// of a dictionary it knows. Headers only 7z takes for their size, or only
// bsdtar takes, are weak bids: bsdtar's own bid calls itself weak, and 7z
// refuses them when their first bytes do not decode. Those only 7z takes
// for their lc and lp are read as it reads them.
void bidLzmaAlone(const unsigned char* h, std::size_t n, Bids& bids) {
    if (n < 14 || h[0] >= 9 * 5 * 5) return;
    const std::uint32_t dictionary = le32(h + 1);
    const std::uint64_t size = le64(h + 5);
    const unsigned lc = h[0] % 9, lp = h[0] / 9 % 5;
    const bool unknown = size == UINT64_MAX;
    const bool firstByte = h[13] == 0;
    const bool xz = firstByte && lc + lp <= 4 && isUsualDictionary(dictionary) &&
                    (unknown || size <= std::uint64_t{1} << 38);
    const bool sevenZip = firstByte && isUsualDictionary(dictionary) && (unknown || size < std::uint64_t{1} << 56) &&
                          (unknown || size == 0 || (n > 14 && h[14] < 0x80));
    if (xz || (sevenZip && lc + lp > 4)) {
        bids.add(Kind::Lzma);
    } else if (sevenZip || isLibarchiveDictionary(dictionary, h[0], size)) {
        bids.add(Kind::Lzma, true);
    }
}

// compress's header: its magic, then the largest code width in the low
// five bits of the flags. gzip decodes any width up to 16, narrower than 9
// too (its codes are then 9 bits wide and its table never grows); it only
// warns of the reserved bits 0x60, which 7z and bsdtar refuse, so that a
// header with them is a weak bid.
void bidCompress(const unsigned char* h, std::size_t n, Bids& bids) {
    if (n < 3 || h[0] != 0x1f || h[1] != 0x9d || (h[2] & 0x1f) > 16) return;
    bids.add(Kind::Compress, (h[2] & 0x60) != 0);
}

// xxHash32 of fewer than 16 bytes, as an lz4 frame checks its descriptor.
std::uint32_t xxh32Short(const unsigned char* p, std::size_t n) {
    constexpr std::uint32_t k1 = 2654435761U, k2 = 2246822519U, k3 = 3266489917U, k4 = 668265263U, k5 = 374761393U;
    const auto rotl = [](std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
    std::uint32_t h = k5 + static_cast<std::uint32_t>(n);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) h = rotl(h + le32(p + i) * k3, 17) * k4;
    for (; i < n; ++i) h = rotl(h + p[i] * k5, 11) * k1;
    h ^= h >> 15;
    h *= k2;
    h ^= h >> 13;
    h *= k3;
    h ^= h >> 16;
    return h;
}

// An lz4 frame whose descriptor checks out: its magic alone proves little.
bool isLz4Frame(const unsigned char* h, std::size_t n) {
    if (n < 7 || le32(h) != 0x184D2204) return false;
    const unsigned char flags = h[4];
    if ((flags >> 6) != 1) return false;  // version 01
    const std::size_t descriptor = 2 + ((flags & 0x08) ? 8 : 0) + ((flags & 0x01) ? 4 : 0);
    if (n < 4 + descriptor + 1) return false;
    return h[4 + descriptor] == ((xxh32Short(h + 4, descriptor) >> 8) & 0xFF);
}

// The lead's magic, a major version of 3 or 4 and a binary or source
// package, as bsdtar bids on one.
bool isRpm(const unsigned char* h, std::size_t n) {
    return startsWith(h, n, "\xed\xab\xee\xdb") && n >= 8 && (h[4] == 3 || h[4] == 4) && h[6] == 0 && h[7] <= 1;
}

// A compressed Flash file: a length below 512 MiB (which no text's bytes
// spell) after "CWS" and a zlib header that checks out, or after "ZWS"
// LZMA properties that can be and the range coder's first byte, which is
// always zero.
bool isCompressedSwf(const unsigned char* h, std::size_t n) {
    if (n < 10 || h[7] >= 0x20) return false;
    if (startsWith(h, n, "CWS")) return (h[8] & 0x0f) == 8 && (h[8] >> 4) <= 7 && (h[8] << 8 | h[9]) % 31 == 0;
    return startsWith(h, n, "ZWS") && n >= 18 && h[12] < 9 * 5 * 5 && h[17] == 0;
}


// The original name a gzip header may hold, or empty.
std::string gzipName(const unsigned char* h, std::size_t n) {
    if (n < 10 || (h[3] & 0x08) == 0) return {};
    std::size_t at = 10;
    if ((h[3] & 0x04) != 0) {
        if (n < at + 2) return {};
        at += 2 + std::size_t{le16(h + at)};
    }
    const std::size_t start = at;
    while (at < n && h[at] != 0) ++at;
    if (at >= n) return {};
    return {reinterpret_cast<const char*>(h + start), at - start};
}

// The bids of the rows here, each adding its kind when the bytes may be one.
void bidGzip(const unsigned char* h, std::size_t n, Bids& bids) {
    if (startsWith(h, n, "\x1f\x8b")) bids.add(Kind::Gzip);
}

void bidBzip2(const unsigned char* h, std::size_t n, Bids& bids) {
    if (startsWith(h, n, "BZh") && n >= 10 && h[3] >= '1' && h[3] <= '9' &&
        (startsWith(h, n, "\x31\x41\x59\x26\x53\x59", 4) || startsWith(h, n, "\x17\x72\x45\x38\x50\x90", 4))) {
        bids.add(Kind::Bzip2);
    }
}

void bidXz(const unsigned char* h, std::size_t n, Bids& bids) {
    if (startsWith(h, n, std::string_view("\xfd" "7zXZ\0", 6))) bids.add(Kind::Xz);
}

void bidLzip(const unsigned char* h, std::size_t n, Bids& bids) {
    if (startsWith(h, n, "LZIP") && n >= 6 && (h[4] == 0 || h[4] == 1) && (h[5] & 0x1f) >= 12 && (h[5] & 0x1f) <= 29) {
        bids.add(Kind::Lzip);
    }
}

// zstd and lz4 share their skippable frames: what follows them decides.
// Frames that run past the head are read past by the reader, which then
// tells which of the two follows.
void bidFrames(const unsigned char* h, std::size_t n, Bids& bids) {
    const std::size_t frame = pastSkippableFrames(h, n);
    if (frame == n && isSkippableFrame(h, n)) {
        bids.add(Kind::Zstd);
    } else if (const Kind first = firstFrameKind(h + frame, n - frame); first != Kind::Plain) {
        bids.add(first);
    }
}

void bidRpm(const unsigned char* h, std::size_t n, Bids& bids) {
    if (isRpm(h, n)) bids.add(Kind::Rpm);
}

void bidSwf(const unsigned char* h, std::size_t n, Bids& bids) {
    if (isCompressedSwf(h, n)) bids.add(Kind::Swf);
}

void bidSevenZip(const unsigned char* h, std::size_t n, Bids& bids) {
    if (startsWith(h, n, "7z\xbc\xaf\x27\x1c")) bids.add(Kind::SevenZip);
}

void bidRar(const unsigned char* h, std::size_t n, Bids& bids) {
    if (startsWith(h, n, std::string_view("Rar!\x1a\x07\x00", 7)) || startsWith(h, n, std::string_view("Rar!\x1a\x07\x01\x00", 8))) {
        bids.add(Kind::Rar);
    }
}

void bidZip(const unsigned char* h, std::size_t n, Bids& bids) {
    if (startsWith(h, n, "PK\x03\x04") || startsWith(h, n, "PK\x07\x08PK\x03\x04") || startsWith(h, n, "PK00PK\x03\x04")) {
        bids.add(Kind::Zip);
    }
}

void bidAr(const unsigned char* h, std::size_t n, Bids& bids) {
    if (startsWith(h, n, "!<arch>\n")) bids.add(Kind::Ar);
}

void bidCab(const unsigned char* h, std::size_t n, Bids& bids) {
    if (startsWith(h, n, std::string_view("MSCF\0\0\0\0", 8))) bids.add(Kind::Cab);
}

void bidXar(const unsigned char* h, std::size_t n, Bids& bids) {
    if (startsWith(h, n, "xar!")) bids.add(Kind::Xar);
}

void bidCpio(const unsigned char* h, std::size_t n, Bids& bids) {
    if (startsWith(h, n, "070707") || startsWith(h, n, "070701") || startsWith(h, n, "070702") ||
        startsWith(h, n, "070727") ||
        (n >= 26 && ((h[0] == 0xc7 && h[1] == 0x71) || (h[0] == 0x71 && h[1] == 0xc7)))) {
        bids.add(Kind::Cpio);
    }
}

void bidLha(const unsigned char* h, std::size_t n, Bids& bids) {
    if (n >= 22 && h[2] == '-' && h[3] == 'l' && (h[4] == 'h' || h[4] == 'z') && h[6] == '-' && h[20] <= 3) {
        bids.add(Kind::Lha);
    }
}

// The ustar magic is enough: a header whose checksum is damaged is skipped
// by the tar reader, as bsdtar skips it.
void bidTar(const unsigned char* h, std::size_t n, Bids& bids) {
    if (startsWith(h, n, "ustar", 257) || isOldTarHeader(h, n)) bids.add(Kind::Tar);
}

// A spanning marker alone: bsdtar reads on to the first local entry after
// it, wherever it is. Weak, as a zip found by its end record is: bytes that
// hold no entry are no zip.
void bidZipSpanning(const unsigned char* h, std::size_t n, Bids& bids) {
    if ((startsWith(h, n, "PK\x07\x08") || startsWith(h, n, "PK00")) && !bids.has(Kind::Zip)) {
        bids.add(Kind::ZipAtEnd, true);
    }
}

template <std::uint64_t Bytes>
std::uint64_t fixed(const unsigned char*, std::size_t, std::uint64_t) {
    return Bytes;
}

// RAR comes in two formats, each with a reader of its own.
int enableRar(::archive* a) {
    const int r = archive_read_support_format_rar(a);
    return r != ARCHIVE_OK ? r : archive_read_support_format_rar5(a);
}

// 7z and RAR readers take a dictionary or a model of the size the archive
// asks for: they get a share of the budget, a quarter of it, and at least
// 64 MiB, which the common dictionaries fit.
std::uint64_t dictionaryShare(const unsigned char*, std::size_t, std::uint64_t budget) {
    return std::min(budget, std::max<std::uint64_t>(64 * MiB, budget / 4));
}

// A reader whose memory the budget counts as it goes.
std::uint64_t counted(const unsigned char*, std::size_t, std::uint64_t) { return 0; }

constexpr Suffix kGzip[] = {{".gz", ""}, {".tgz", ".tar"}};
constexpr Suffix kBzip2[] = {{".bz2", ""}, {".tbz2", ".tar"}, {".tbz", ".tar"}, {".bz", ""}};
constexpr Suffix kXz[] = {{".xz", ""}, {".txz", ".tar"}};
constexpr Suffix kLzma[] = {{".lzma", ""}, {".tlz", ".tar"}};
constexpr Suffix kLzip[] = {{".lz", ""}};
constexpr Suffix kZstd[] = {{".zst", ""}, {".tzst", ".tar"}, {".zstd", ""}};
constexpr Suffix kLz4[] = {{".lz4", ""}};
constexpr Suffix kCompress[] = {{".Z", ""}, {".taZ", ".tar"}};
constexpr Suffix kSwf[] = {{".swf", ""}};
constexpr Suffix kRpm[] = {{".rpm", ""}};

// The registry, in the order of the bids: the magics of several bytes at
// the start, then tar's (its magic lies further in), then those that prove
// little.
// kind, name, stream, seeks, verbatim, weak, reader, enabler, memory, suffixes, bid, decoder, stored name
const Format kFormats[] = {
    {Kind::Plain, "plain", false, false, false, false, Reader::ArchiveFormat, nullptr, counted, {}, nullptr, nullptr, nullptr, openLibarchive},
    {Kind::Gzip, "gzip", true, false, false, false, Reader::Inflate, nullptr, fixed<MiB>, kGzip, bidGzip, openGzip, gzipName},
    {Kind::Bzip2, "bzip2", true, false, false, false, Reader::Bzip2, nullptr, fixed<4 * MiB>, kBzip2, bidBzip2, openBzip2},
    {Kind::Xz, "xz", true, false, false, false, Reader::Lzma, nullptr, counted, kXz, bidXz, openLzma},
    {Kind::Lzip, "lzip", true, false, false, false, Reader::Lzma, nullptr, counted, kLzip, bidLzip, openLzma},
    {Kind::Zstd, "zstd", true, false, false, false, Reader::Zstd, nullptr, counted, kZstd, bidFrames, openZstd},
    {Kind::Lz4, "lz4", true, false, false, false, Reader::Lz4, nullptr, fixed<12 * MiB>, kLz4, nullptr, openLz4},
    kLzopFormat,
    {Kind::Rpm, "rpm", true, false, false, false, Reader::Rpm, nullptr, counted, kRpm, bidRpm, openRpm},
    {Kind::Swf, "swf", true, false, false, false, Reader::Swf, nullptr, fixed<MiB>, kSwf, bidSwf, openSwf},
    {Kind::SevenZip, "7z", false, true, false, false, Reader::SevenZip, archive_read_support_format_7zip, dictionaryShare, {}, bidSevenZip, nullptr, nullptr, openSevenZip},
    {Kind::Rar, "rar", false, false, false, false, Reader::ArchiveFormat, enableRar, dictionaryShare, {}, bidRar, nullptr, nullptr, openLibarchive},
    {Kind::Zip, "zip", false, true, false, false, Reader::Zip, archive_read_support_format_zip, fixed<8 * MiB>, {}, bidZip, nullptr, nullptr, openZip},
    {Kind::Ar, "ar", false, false, true, false, Reader::Ar, nullptr, fixed<MiB>, {}, bidAr, nullptr, nullptr, openAr},
    {Kind::Cab, "cab", false, false, false, false, Reader::ArchiveFormat, archive_read_support_format_cab, fixed<4 * MiB>, {}, bidCab, nullptr, nullptr, openLibarchive},
    {Kind::Xar, "xar", false, false, false, false, Reader::ArchiveFormat, archive_read_support_format_xar, fixed<4 * MiB>, {}, bidXar, nullptr, nullptr, openLibarchive},
    {Kind::Cpio, "cpio", false, false, true, false, Reader::ArchiveFormat, archive_read_support_format_cpio, fixed<MiB>, {}, bidCpio, nullptr, nullptr, openLibarchive},
    {Kind::Lha, "lha", false, false, false, false, Reader::ArchiveFormat, archive_read_support_format_lha, fixed<MiB>, {}, bidLha, nullptr, nullptr, openLibarchive},
    {Kind::Tar, "tar", false, false, true, false, Reader::Tar, nullptr, fixed<MiB>, {}, bidTar, nullptr, nullptr, openTar},
    kArjFormat,
    kUuFormat,
    {Kind::Compress, "compress", true, false, false, false, Reader::Lzw, nullptr, fixed<MiB>, kCompress, bidCompress, openCompress},
    {Kind::ZipAtEnd, "zip", false, true, false, true, Reader::Zip, archive_read_support_format_zip, fixed<8 * MiB>, {}, bidZipSpanning, nullptr, nullptr, openZip},
    {Kind::Lzma, "lzma", true, false, false, false, Reader::Lzma, nullptr, counted, kLzma, bidLzmaAlone, openLzma},
    // ISO 9660 by its volume descriptor, further in than any head: sniff().
    {Kind::Iso9660, "iso9660", false, false, false, false, Reader::ArchiveFormat, archive_read_support_format_iso9660, fixed<MiB>, {}, nullptr, nullptr, nullptr, openLibarchive},
    // Disks and file systems, bid on together. A partition's bytes are the
    // disk's own, as a tar member's are.
    {Kind::Mbr, "mbr", false, true, true, false, Reader::Partitions, nullptr, fixed<MiB>, {}, bidImages, nullptr, nullptr, openPartitions},
    {Kind::Gpt, "gpt", false, true, true, false, Reader::Partitions, nullptr, fixed<8 * MiB>, {}, nullptr, nullptr, nullptr, openPartitions},
    {Kind::Fat, "fat", false, true, false, false, Reader::FileSystem, nullptr, fatMemory, {}, nullptr, nullptr, nullptr, openLibarchive},
    {Kind::ExFat, "exfat", false, true, false, false, Reader::FileSystem, nullptr, sleuthMemory, {}, nullptr, nullptr, nullptr, openLibarchive},
    {Kind::Ntfs, "ntfs", false, true, false, false, Reader::FileSystem, nullptr, ntfsMemory, {}, nullptr, nullptr, nullptr, openLibarchive},
    {Kind::Ext, "ext", false, true, false, false, Reader::FileSystem, nullptr, extMemory, {}, nullptr, nullptr, nullptr, openLibarchive},
    {Kind::Hfs, "hfs+", false, true, false, false, Reader::FileSystem, nullptr, sleuthMemory, {}, nullptr, nullptr, nullptr, openLibarchive},
    {Kind::Squashfs, "squashfs", false, true, false, false, Reader::FileSystem, nullptr, squashfsMemory, {}, nullptr, nullptr, nullptr, openLibarchive},
    {Kind::UnreadImage, "disk image", false, false, false, false, Reader::Unread, nullptr, counted, {}, nullptr, nullptr, nullptr, openRefused},
    {Kind::Encrypted, "encrypted volume", false, false, false, false, Reader::Locked, nullptr, counted, {}, nullptr, nullptr, nullptr, openRefused},
};

}  // namespace

std::span<const Format> allFormats() { return kFormats; }

const Format& formatOf(Kind kind) {
    for (const Format& f : kFormats) {
        if (f.kind == kind) return f;
    }
    return kFormats[0];
}

bool Bids::has(Kind kind) const {
    return std::any_of(begin(), end(), [kind](const Bid& b) { return b.kind == kind; });
}

bool isSkippableFrame(const unsigned char* h, std::size_t n) {
    return n >= 8 && (h[0] & 0xF0) == 0x50 && h[1] == 0x2A && h[2] == 0x4D && h[3] == 0x18;
}

std::size_t pastSkippableFrames(const unsigned char* head, std::size_t size) {
    std::size_t at = 0;
    while (isSkippableFrame(head + at, size - at)) {
        const std::uint64_t next = at + 8 + std::uint64_t{le32(head + at + 4)};
        if (next >= size) return size;
        at = static_cast<std::size_t>(next);
    }
    return at;
}

Kind firstFrameKind(const unsigned char* h, std::size_t n) {
    if (startsWith(h, n, "\x28\xb5\x2f\xfd")) return Kind::Zstd;
    if (isLz4Frame(h, n) || startsWith(h, n, "\x02\x21\x4c\x18")) return Kind::Lz4;
    return Kind::Plain;
}

bool isIsoDescriptor(const unsigned char* six) {
    return (six[0] <= 3 || six[0] == 255) && std::memcmp(six + 1, "CD001", 5) == 0;
}

Bids sniffStart(const unsigned char* h, std::size_t n) {
    Bids bids;
    for (const Format& f : kFormats) {
        if (f.bid != nullptr) f.bid(h, n, bids);
    }
    return bids;
}

Bids sniff(const unsigned char* head, std::size_t size) {
    // UDF without ISO 9660 beside it, which no reader here takes.
    if (size >= kSniffBytes && isUdfDescriptor(head + kSniffBytes - 6)) {
        Bids bids = sniffStart(head, size);
        bids.add(Kind::UnreadImage);
        return bids;
    }
    if (size < kSniffBytes || !isIsoDescriptor(head + kSniffBytes - 6)) return sniffStart(head, size);
    Bids bids;
    bids.add(Kind::Iso9660);
    for (const Bid& b : sniffStart(head, size)) bids.add(b.kind, b.weak);
    return bids;
}

std::string singleMemberName(Kind kind, const unsigned char* head, std::size_t size, std::string_view outer) {
    const Format& format = formatOf(kind);
    std::string stored = format.storedName != nullptr ? format.storedName(head, size) : std::string();
    if (!stored.empty()) return stored;
    const std::size_t slash = outer.rfind('/');
    std::string name(slash == std::string_view::npos ? outer : outer.substr(slash + 1));
    for (const Suffix& s : format.suffixes) {
        if (name.size() > s.suffix.size() && name.ends_with(s.suffix)) {
            name.resize(name.size() - s.suffix.size());
            name += s.replacement;
            break;
        }
    }
    return name;
}

}  // namespace vorlane::unpack
