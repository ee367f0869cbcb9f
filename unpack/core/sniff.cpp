#include "unpack/core/sniff.h"

#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "scan/file_read.h"
#include "scan/flash_stream.h"
#include "unpack/images/image_formats.h"
#include "unpack/core/bytes.h"

namespace vorlane::unpack {
namespace {

constexpr std::uint64_t kEverything = ~std::uint64_t{0};

// A start that is an archive or a stream by a magic that proves it, or by
// the ISO 9660 descriptor: the file is read as that. A partition table
// alone leaves the search inside on: a partition may hold a file system
// no reader here takes, in whose sectors 7z still finds archives.
bool startsAsOne(const Bids& bids) {
    return std::any_of(bids.begin(), bids.end(), [](const Bid& b) {
        return !b.weak && !formatOf(b.kind).weak && formatOf(b.kind).reader != Reader::Partitions;
    });
}

// The start of a disk, or of a file system 7z reads the files of: a boot
// sector (a partition table, FAT, NTFS, exFAT), GPT, ext2/3/4, HFS, APFS,
// or a virtual machine's disk; `descriptor` is the first volume
// descriptor's place, which says UDF.
bool diskImageStart(const unsigned char* h, std::size_t n, const unsigned char* descriptor) {
    if (std::memcmp(descriptor + 1, "BEA01", 5) == 0) return true;
    const auto has = [&](std::size_t at, std::string_view magic) {
        return n >= at + magic.size() && std::memcmp(h + at, magic.data(), magic.size()) == 0;
    };
    using namespace std::string_view_literals;
    return has(510, "\x55\xaa"sv) || has(512, "EFI PART"sv) || has(1080, "\x53\xef"sv) || has(1024, "H+\0\x04"sv) ||
           has(1024, "HX\0\x05"sv) || has(1024, "BD"sv) || has(32, "NXSB"sv) || has(0, "QFI\xfb"sv) || has(0, "KDMV"sv) ||
           has(0, "conectix"sv) || has(0, "vhdxfile"sv) || has(64, "\x7f\x10\xda\xbe"sv);
}

// A zip's end record lies in its last 64 KiB and 22 bytes; archives behind
// a program, in its first megabyte, where self-extracting programs put them
// and where 7z and bsdtar look.
constexpr std::uint64_t kZipEndReach = 65535 + 22;
constexpr std::uint64_t kStubReach = 1 << 20;
struct Span {
    std::uint64_t begin, end;
};
constexpr Span kSevenZipWindow{0x27000, 0x60000};

constexpr std::string_view kZipEnd("PK\x05\x06", 4);
constexpr std::string_view kRar("Rar!\x1a\x07", 6);
constexpr std::string_view kSevenZip("7z\xbc\xaf\x27\x1c", 6);
constexpr std::string_view kCab("MSCF\0\0\0\0", 8);
constexpr std::string_view kLhaH("-lh", 3);
constexpr std::string_view kLhaZ("-lz", 3);

// Reads [at, end) of `fd` in order into `take`, to the end of the file;
// false with errno set when a read fails.
template <typename Take>
bool readInOrder(int fd, std::uint64_t at, std::uint64_t end, Take take) {
    std::vector<unsigned char> block(64 << 10);
    while (at < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - at));
        const ssize_t got = readOnce(fd, block.data(), want, at);
        if (got < 0) return false;
        if (got == 0) return true;
        take(block.data(), static_cast<std::size_t>(got), at);
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

void SignatureFinder::add(std::string_view bytes, std::uint64_t begin, std::uint64_t end) {
    Signature s;
    s.bytes = bytes;
    s.begin = begin;
    s.end = end;
    signatures_.push_back(s);
    const std::size_t index = signatures_.size() - 1;
    for (Window& w : windows_) {
        if (w.begin == begin && w.end == end) {
            w.signatures.push_back(index);
            return;
        }
    }
    windows_.push_back({begin, end, {index}});
}

void SignatureFinder::clear() {
    signatures_.clear();
    windows_.clear();
    carried_ = 0;
    carryAt_ = 0;
}

void SignatureFinder::record(Signature& s, std::uint64_t at) {
    if (at < s.begin || at >= s.end || s.count == kMostKept) return;
    if (s.count > 0 && s.found[s.count - 1] == at) return;
    s.found[s.count++] = at;
}

namespace {

bool haveAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

}  // namespace

// Where each signature's first four bytes (or fewer, for a shorter one)
// stand, 32 places at a time; each place found is checked whole.
template <typename Check>
__attribute__((target("avx2"))) std::size_t SignatureFinder::scanAvx2(const unsigned char* data, std::size_t size,
                                                                     std::size_t from, std::size_t to, Check& check,
                                                                     const std::vector<std::size_t>& group) {
    __m256i bytes[8][4];
    bool four[8];
    const std::size_t n = std::min<std::size_t>(group.size(), 8);
    for (std::size_t k = 0; k < n; ++k) {
        const std::string_view sig = signatures_[group[k]].bytes;
        four[k] = sig.size() >= 4;
        for (std::size_t j = 0; j < 4; ++j) bytes[k][j] = _mm256_set1_epi8(j < sig.size() ? sig[j] : sig[0]);
    }
    std::size_t i = from;
    for (; i + 35 <= size && i < to; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 2));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 3));
        __m256i any = _mm256_setzero_si256();
        for (std::size_t k = 0; k < n; ++k) {
            __m256i m = _mm256_and_si256(_mm256_cmpeq_epi8(a, bytes[k][0]), _mm256_cmpeq_epi8(b, bytes[k][1]));
            m = _mm256_and_si256(m, _mm256_cmpeq_epi8(c, bytes[k][2]));
            if (four[k]) m = _mm256_and_si256(m, _mm256_cmpeq_epi8(d, bytes[k][3]));
            any = _mm256_or_si256(any, m);
        }
        unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(any));
        while (mask != 0) {
            check(i + static_cast<std::size_t>(__builtin_ctz(mask)));
            mask &= mask - 1;
        }
    }
    return i;
}

// The same sixteen places at a time, on the first two bytes: the reference
// the wide loop is tested against, and what runs without AVX2.
template <typename Check>
std::size_t SignatureFinder::scanNarrow(const unsigned char* data, std::size_t size, std::size_t from, std::size_t to,
                                        Check& check, const std::vector<std::size_t>& group) {
    __m128i firsts[8], seconds[8];
    const std::size_t n = std::min<std::size_t>(group.size(), 8);
    for (std::size_t k = 0; k < n; ++k) {
        firsts[k] = _mm_set1_epi8(signatures_[group[k]].bytes[0]);
        seconds[k] = _mm_set1_epi8(signatures_[group[k]].bytes[1]);
    }
    std::size_t i = from;
    for (; i + 17 <= size && i < to; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        int mask = 0;
        for (std::size_t k = 0; k < n; ++k) {
            mask |= _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, firsts[k]), _mm_cmpeq_epi8(b, seconds[k])));
        }
        while (mask != 0) {
            check(i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))));
            mask &= mask - 1;
        }
    }
    return i;
}

template <typename Check>
std::size_t SignatureFinder::scanWide(const unsigned char* data, std::size_t size, std::size_t from, std::size_t to,
                                      Check& check, const std::vector<std::size_t>& group) {
    return haveAvx2() && !narrowOnly_ ? scanAvx2(data, size, from, to, check, group)
                                      : scanNarrow(data, size, from, to, check, group);
}

void SignatureFinder::feed(const unsigned char* data, std::size_t size, std::uint64_t offset) {
    if (signatures_.empty() || size == 0) return;
    // Occurrences that start in the bytes carried from the last piece and
    // end in this one.
    if (carried_ > 0 && carryAt_ + carried_ == offset) {
        unsigned char seam[16];
        const std::size_t head = std::min<std::size_t>(size, 7);
        std::memcpy(seam, carry_, carried_);
        std::memcpy(seam + carried_, data, head);
        for (Signature& s : signatures_) {
            for (std::size_t i = 0; i < carried_; ++i) {
                if (i + s.bytes.size() > carried_ && i + s.bytes.size() <= carried_ + head &&
                    std::memcmp(seam + i, s.bytes.data(), s.bytes.size()) == 0) {
                    record(s, carryAt_ + i);
                }
            }
        }
    }
    // Each window on its own: the parts of the piece where an occurrence
    // of its signatures may start.
    for (std::size_t w = 0; w < windows_.size(); ++w) {
        const Window& window = windows_[w];
        if (window.begin >= offset + size || window.end <= offset) continue;
        bool wanted = false;
        for (const std::size_t k : window.signatures) wanted = wanted || signatures_[k].count < kMostKept;
        if (!wanted) continue;
        const std::size_t from = window.begin > offset ? static_cast<std::size_t>(window.begin - offset) : 0;
        const std::size_t to = window.end < offset + size ? static_cast<std::size_t>(window.end - offset) : size;
        const auto check = [&](std::size_t at) {
            for (const std::size_t k : window.signatures) {
                Signature& sig = signatures_[k];
                if (at + sig.bytes.size() <= size && std::memcmp(data + at, sig.bytes.data(), sig.bytes.size()) == 0) {
                    record(sig, offset + at);
                }
            }
        };
        std::size_t i = scanWide(data, size, from, to, check, window.signatures);
        for (; i < to && i < size; ++i) check(i);
    }
    // The last bytes, for an occurrence the next piece ends.
    keepLastBytes(carry_, carried_, 7, data, size);
    carryAt_ = offset + size - carried_;
}

FileSniffer::FileSniffer(std::uint64_t sizeAtOpen)
    : sizeAtOpen_(sizeAtOpen), embedded_(sizeAtOpen > kZipEndReach ? sizeAtOpen - kZipEndReach : 0) {}

FileSniffer::Stub FileSniffer::stub() const {
    if (headFilled_ >= 4 && std::memcmp(head_, "\x7f" "ELF", 4) == 0) return Stub::Elf;
    if (headFilled_ >= 2 && head_[0] == 'M' && head_[1] == 'Z') return Stub::Pe;
    return Stub::None;
}

std::uint64_t FileSniffer::programEnd(Stub s) const {
    const unsigned char* h = head_;
    const std::size_t n = headFilled_;
    const auto u16 = [&](std::size_t at, bool big) -> std::uint64_t { return big ? be16(h + at) : le16(h + at); };
    const auto u32 = [&](std::size_t at, bool big) -> std::uint64_t { return big ? be32(h + at) : le32(h + at); };
    const auto u64 = [&](std::size_t at, bool big) { return big ? be64(h + at) : le64(h + at); };
    std::uint64_t end = 0;
    if (s == Stub::Elf) {
        if (n < 64 || (h[4] != 1 && h[4] != 2) || (h[5] != 1 && h[5] != 2)) return 0;
        const bool wide = h[4] == 2, big = h[5] == 2;
        const std::uint64_t phoff = wide ? u64(0x20, big) : u32(0x1C, big);
        const std::uint64_t shoff = wide ? u64(0x28, big) : u32(0x20, big);
        const std::uint64_t phentsize = u16(wide ? 0x36 : 0x2A, big), phnum = u16(wide ? 0x38 : 0x2C, big);
        const std::uint64_t shentsize = u16(wide ? 0x3A : 0x2E, big), shnum = u16(wide ? 0x3C : 0x30, big);
        if (shoff != 0) end = shoff + shentsize * shnum;
        // The segments, as far as their table lies in the head.
        for (std::uint64_t i = 0; i < phnum; ++i) {
            const std::uint64_t at = phoff + i * phentsize;
            if (phentsize < (wide ? 56u : 32u) || at + phentsize > n) break;
            const std::uint64_t offset = wide ? u64(at + 8, big) : u32(at + 4, big);
            const std::uint64_t filesz = wide ? u64(at + 32, big) : u32(at + 16, big);
            if (offset < (std::uint64_t{1} << 48) && filesz < (std::uint64_t{1} << 48)) end = std::max(end, offset + filesz);
        }
        return end;
    }
    if (s == Stub::Pe) {
        if (n < 0x40) return 0;
        const std::uint64_t pe = u32(0x3C, false);
        if (pe + 24 > n || std::memcmp(h + pe, "PE\0\0", 4) != 0) return 0;
        const std::uint64_t sections = u16(pe + 6, false), optional = u16(pe + 20, false);
        for (std::uint64_t i = 0; i < sections; ++i) {
            const std::uint64_t at = pe + 24 + optional + i * 40;
            if (at + 40 > n) return 0;
            end = std::max(end, u32(at + 20, false) + u32(at + 16, false));
        }
        return end;
    }
    return 0;
}

// The signatures to look for, once the first bytes tell what the file is:
// a zip's end record in any file; in a Windows program, RAR, cab and LHA
// in its first megabyte, where 7z finds them; and 7z's own where its
// self-extractors put it, in Windows and ELF programs alike. An archive
// appended to a program is found at the program's end.
void FileSniffer::arm(Stub s, bool inside) {
    finder_.clear();
    const std::uint64_t tail = sizeAtOpen_ > kZipEndReach ? sizeAtOpen_ - kZipEndReach : 0;
    finder_.add(kZipEnd, inside ? std::max(tail, EmbeddedFinder::kEveryOffsetTo + 1) : tail, kEverything);
    if (s == Stub::None) return;
    finder_.add(kSevenZip, kSevenZipWindow.begin, kSevenZipWindow.end);
    if (s != Stub::Pe) return;
    finder_.add(kRar, 0, kStubReach);
    finder_.add(kCab, 0, kStubReach);
    finder_.add(kLhaH, 2, kStubReach);
    finder_.add(kLhaZ, 2, kStubReach);
}

void FileSniffer::take(const unsigned char* data, std::size_t size, std::uint64_t offset) {
    if (offset < kHead) {
        const std::size_t n = std::min<std::uint64_t>(size, kHead - offset);
        std::memcpy(head_ + offset, data, n);
        headFilled_ = static_cast<std::size_t>(offset) + n;
    }
    if (!isoFilled_ && offset <= kIsoAt && offset + size >= kIsoAt + sizeof iso_) {
        std::memcpy(iso_, data + (kIsoAt - offset), sizeof iso_);
        isoFilled_ = true;
        // Past the first megabytes, only a disk image's sectors are looked
        // at; a file too short for this has none there.
        if (!diskImageStart(head_, headFilled_, iso_)) embedded_.skipSectors();
    }
    if (!armed_ && (headFilled_ == kHead || offset + size >= sizeAtOpen_)) {
        // A file that starts as an archive, a stream or a program is read
        // as that, as 7z reads it; no archive inside it is looked for.
        const bool inside = stub() == Stub::None && !startsAsOne(sniffStart(head_, headFilled_));
        if (!inside) embedded_.stop();
        arm(stub(), inside);
        programEnd_ = programEnd(stub());
        armed_ = true;
    }
    finder_.feed(data, size, offset);
    // The bytes right after the program, where its archive would start.
    for (std::uint64_t at = programEnd_ + afterProgramFilled_;
         programEnd_ > 0 && afterProgramFilled_ < sizeof afterProgram_ && at >= offset && at < offset + size; ++at) {
        afterProgram_[afterProgramFilled_++] = data[at - offset];
    }
}

void FileSniffer::observe(const unsigned char* data, std::size_t size, std::uint64_t offset) {
    std::uint64_t expected = offset;
    if (inOrderEnd_.compare_exchange_strong(expected, offset + size, std::memory_order_acq_rel)) {
        take(data, size, offset);
    } else {
        outOfOrder_.store(true, std::memory_order_relaxed);
    }
    embedded_.observe(data, size, offset);
}

bool FileSniffer::views(int fd, std::vector<View>& out, ScanFailure& why) {
    out.clear();
    if (outOfOrder_.load()) {
        // Read in ranges: take again, in order, the little that is looked
        // at: the start of the file, a program's first megabyte, the end.
        headFilled_ = 0;
        isoFilled_ = false;
        armed_ = false;
        afterProgramFilled_ = 0;
        const auto take = [this](const unsigned char* data, std::size_t size, std::uint64_t at) { this->take(data, size, at); };
        bool read = readInOrder(fd, 0, kHead, take);
        const std::uint64_t prefix = stub() == Stub::Pe ? kStubReach : stub() == Stub::Elf ? kSevenZipWindow.end : kIsoAt + sizeof iso_;
        read = read && readInOrder(fd, kHead, prefix, take);
        const std::uint64_t tail = sizeAtOpen_ > kZipEndReach ? sizeAtOpen_ - kZipEndReach : 0;
        if (programEnd_ > prefix && programEnd_ < tail) read = read && readInOrder(fd, programEnd_, programEnd_ + 8, take);
        read = read && readInOrder(fd, std::max(prefix, tail), kEverything >> 1, take);
        if (!read) {
            why = failureFromErrno(errno);
            return false;
        }
    }
    // Every reading of the start, weighed together.
    if (isoFilled_ && isIsoDescriptor(iso_)) out.push_back({Kind::Iso9660, 0, false, true});
    // UDF alone, without ISO 9660 beside it: no reader here takes it.
    const bool udf = isoFilled_ && isUdfDescriptor(iso_);
    if (udf) out.push_back({Kind::UnreadImage, 0, false, true});
    const Bids start = sniffStart(head_, headFilled_);
    for (const Bid& b : start) out.push_back({b.kind, 0, b.weak, true});
    std::vector<EmbeddedFind> inside;
    std::uint64_t cut = kEverything;
    if (embedded_.wanted() && !embedded_.finish(inside, cut)) {
        why = ScanFailure::OutOfMemory;
        return false;
    }
    if ((isoFilled_ && isIsoDescriptor(iso_)) || udf || startsAsOne(start)) {
        inside.clear();
        cut = kEverything;
    }

    for (const SignatureFinder::Signature& s : finder_.signatures()) {
        Kind kind = Kind::Plain;
        std::uint64_t back = 0;
        if (s.bytes == kZipEnd) {
            // Readers find a zip by its end record whatever comes before it;
            // in the first megabytes, the search inside found it.
            if ((s.count > 0 || embedded_.endRecordInTail()) && !start.has(Kind::Zip)) {
                out.push_back({Kind::ZipAtEnd, 0, true, false});
            }
            continue;
        }
        if (s.bytes == kRar) kind = Kind::Rar;
        else if (s.bytes == kSevenZip) kind = Kind::SevenZip;
        else if (s.bytes == kCab) kind = Kind::Cab;
        else kind = Kind::Lha, back = 2;
        for (std::size_t i = 0; i < s.count; ++i) {
            if (s.found[i] >= back && s.found[i] - back > 0) out.push_back({kind, s.found[i] - back, true, false});
        }
    }
    // A self-extractor's archive, right after the program: last, so that a
    // zip found by its end record is read by its directory instead.
    if (afterProgramFilled_ == sizeof afterProgram_) {
        const Bids bids = sniffStart(afterProgram_, sizeof afterProgram_);
        const Kind after = bids.empty() ? Kind::Plain : bids[0].kind;
        if (after == Kind::Zip || after == Kind::Rar || after == Kind::SevenZip || after == Kind::Cab) {
            out.push_back({after, programEnd_, true, false});
        }
    }
    // What was found inside, in file order; the start was looked at above.
    for (const EmbeddedFind& f : inside) {
        if (f.offset > 0) out.push_back({f.kind, f.offset, true, false, true});
    }
    if (cut != kEverything) out.push_back({Kind::Plain, cut, true, false, true});
    return true;
}

}  // namespace vorlane::unpack
