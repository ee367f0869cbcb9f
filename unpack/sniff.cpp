/*
 * Tells the kind of a stream from its bytes, either from a buffer of its start through sniff() or
 * from the blocks of a scan through FileSniffer. observe() passes blocks that follow one another
 * to take(), which keeps the head and the ISO 9660 descriptor and, behind a program or script
 * stub, feeds the signature searches. kind() comes last: it reads again what it needs if blocks
 * came out of order, then asks the descriptor, the head and the searches, in that order.
 * singleMemberName() stands apart and names what a compressed stream holds.
 */
#include "unpack/sniff.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "scan/flash_stream.h"

namespace vorlane::unpack {
namespace {

// The size is compared first, so short input simply does not match. A magic with a zero byte in it
// must come as a string_view with its length, since one made from a bare literal ends at the first
// zero.
bool startsWith(const unsigned char* head, std::size_t size, std::string_view magic, std::size_t at = 0) {
    return size >= at + magic.size() && std::memcmp(head + at, magic.data(), magic.size()) == 0;
}

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A tar header without the ustar magic (the oldest form): its checksum, the
// sum of its bytes with the checksum field counted as spaces, must match.
bool isOldTarHeader(const unsigned char* h, std::size_t size) {
    if (size < 512 || h[0] == 0) return false;
    std::uint32_t stored = 0;
    int digits = 0;
    // Spaces and zero bytes may come before the octal digits, and the first one after them ends
    // the number. Eight digits at most stay below 2^24, so `stored` cannot overflow.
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
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    return sum == stored;
}

// The lzma "alone" header has no magic; this takes what its readers take,
// a little more strictly: valid lc, lp and pb, a usual dictionary size, and
// a length that is unknown or plausible.
bool isLzmaAlone(const unsigned char* h, std::size_t size) {
    // The first byte packs (pb * 5 + lp) * 9 + lc, so 224 is the largest valid one. 0x5d is 93: lc
    // is 93 % 9 = 3, lp is 10 % 5 = 0 and pb is 2.
    if (size < 13 || h[0] > (4 * 5 + 4) * 9 + 8) return false;
    const unsigned lc = h[0] % 9, lp = h[0] / 9 % 5;
    if (lc + lp > 4) return false;
    const std::uint32_t dict = le32(h + 1);
    const bool usual = h[0] == 0x5d || h[0] == 0x5e;
    // dict & (dict - 1) clears the lowest set bit, which leaves zero for a power of two. The other
    // sizes let through are whole MiB from 3 to 63, and only with the two usual first bytes, since
    // without a magic a chance match is easy.
    const bool powerOfTwo = dict >= (1u << 12) && dict <= (1u << 30) && (dict & (dict - 1)) == 0;
    const bool reduced = usual && dict >= 0x00300000 && dict <= 0x03F00000 && (dict & 0xFFFFF) == 0;
    if (!powerOfTwo && !reduced) return false;
    bool unknownLength = true;
    for (int i = 5; i < 13; ++i) unknownLength = unknownLength && h[i] == 0xFF;
    return unknownLength || (usual && h[10] == 0 && h[11] == 0 && h[12] == 0);  // known: below 2^40
}

// Reads six bytes without a size to check, so the caller must have them all.
bool isIsoDescriptor(const unsigned char* six) {
    return (six[0] <= 3 || six[0] == 255) && std::memcmp(six + 1, "CD001", 5) == 0;
}

// Everything but the ISO 9660 descriptor, which lies far into the stream.
Kind sniffStart(const unsigned char* h, std::size_t n) {
    // The order counts: the old tar checksum and the lzma header rest on plausible numbers alone,
    // so they come last and can claim only what no magic did.
    if (startsWith(h, n, "\x1f\x8b")) return Kind::Gzip;
    if (startsWith(h, n, "\x1f\x9d")) return Kind::Compress;
    // Three letters are weak evidence, so the level digit and the six bytes after it must fit too:
    // the mark of a block, or the mark of the stream's end, which follows at once when the content
    // is empty.
    if (startsWith(h, n, "BZh") && n >= 10 && h[3] >= '1' && h[3] <= '9' &&
        (startsWith(h, n, "\x31\x41\x59\x26\x53\x59", 4) || startsWith(h, n, "\x17\x72\x45\x38\x50\x90", 4))) {
        return Kind::Bzip2;
    }
    if (startsWith(h, n, std::string_view("\xfd" "7zXZ\0", 6))) return Kind::Xz;
    // The low five bits of the sixth byte are the base-two logarithm of the dictionary size, 12 to
    // 29 for 4 KiB to 512 MiB.
    if (startsWith(h, n, "LZIP") && n >= 6 && (h[4] == 0 || h[4] == 1) && (h[5] & 0x1f) >= 12 && (h[5] & 0x1f) <= 29) {
        return Kind::Lzip;
    }
    if (startsWith(h, n, "\x28\xb5\x2f\xfd")) return Kind::Zstd;
    if (startsWith(h, n, "\x04\x22\x4d\x18") || startsWith(h, n, "\x02\x21\x4c\x18")) return Kind::Lz4;
    if (startsWith(h, n, "7z\xbc\xaf\x27\x1c")) return Kind::SevenZip;
    if (startsWith(h, n, std::string_view("Rar!\x1a\x07\x00", 7)) || startsWith(h, n, std::string_view("Rar!\x1a\x07\x01\x00", 8))) {
        return Kind::Rar;
    }
    if (startsWith(h, n, "PK\x03\x04") || startsWith(h, n, "PK\x07\x08PK\x03\x04") || startsWith(h, n, "PK00PK\x03\x04")) {
        return Kind::Zip;
    }
    if (startsWith(h, n, "!<arch>\n")) return Kind::Ar;
    if (startsWith(h, n, std::string_view("MSCF\0\0\0\0", 8))) return Kind::Cab;
    if (startsWith(h, n, "xar!")) return Kind::Xar;
    // The old binary form has only the 16-bit number 070707, which is 0x71c7, in either byte
    // order. Two bytes say little, so a whole header of 26 is asked for.
    if (startsWith(h, n, "070707") || startsWith(h, n, "070701") || startsWith(h, n, "070702") ||
        (n >= 26 && ((h[0] == 0xc7 && h[1] == 0x71) || (h[0] == 0x71 && h[1] == 0xc7)))) {
        return Kind::Cpio;
    }
    if (n >= 22 && h[2] == '-' && h[3] == 'l' && (h[4] == 'h' || h[4] == 'z') && h[6] == '-' && h[20] <= 3) {
        return Kind::Lha;
    }
    if (startsWith(h, n, "ustar", 257) || isOldTarHeader(h, n)) return Kind::Tar;
    if (isLzmaAlone(h, n)) return Kind::Lzma;
    return Kind::Plain;
}

// The original name a gzip header may hold, or empty.
std::string gzipName(const unsigned char* h, std::size_t n) {
    if (n < 10 || (h[3] & 0x08) == 0) return {};
    std::size_t at = 10;
    // An extra field lies before the name: a length of two bytes, low byte first, then that many
    // bytes. With a length of 6 the name starts at 10 + 2 + 6 = 18. A length that leads past the
    // buffer ends at the `at >= n` test below.
    if ((h[3] & 0x04) != 0) {
        if (n < at + 2) return {};
        at += 2 + (static_cast<std::size_t>(h[at]) | static_cast<std::size_t>(h[at + 1]) << 8);
    }
    const std::size_t start = at;
    while (at < n && h[at] != 0) ++at;
    // Without its closing zero the name may be cut short, so none is given.
    if (at >= n) return {};
    return {reinterpret_cast<const char*>(h + start), at - start};
}

}  // namespace

Kind sniff(const unsigned char* head, std::size_t size) {
    // The descriptor goes first because the 32 KiB before it in an ISO image are free for other
    // data, which could match another format.
    if (size >= kSniffBytes && isIsoDescriptor(head + kSniffBytes - 6)) return Kind::Iso9660;
    return sniffStart(head, size);
}

std::string singleMemberName(Kind kind, const unsigned char* head, std::size_t size, std::string_view outer) {
    if (kind == Kind::Gzip) {
        std::string name = gzipName(head, size);
        if (!name.empty()) return name;
    }
    const std::size_t slash = outer.rfind('/');
    std::string name(slash == std::string_view::npos ? outer : outer.substr(slash + 1));
    struct Suffix {
        Kind kind;
        std::string_view suffix, replacement;
    };
    static constexpr Suffix kSuffixes[] = {
        {Kind::Gzip, ".gz", ""},      {Kind::Gzip, ".tgz", ".tar"},  {Kind::Bzip2, ".bz2", ""},
        {Kind::Bzip2, ".tbz2", ".tar"}, {Kind::Bzip2, ".tbz", ".tar"}, {Kind::Bzip2, ".bz", ""},
        {Kind::Xz, ".xz", ""},        {Kind::Xz, ".txz", ".tar"},    {Kind::Lzma, ".lzma", ""},
        {Kind::Lzma, ".tlz", ".tar"}, {Kind::Lzip, ".lz", ""},       {Kind::Zstd, ".zst", ""},
        {Kind::Zstd, ".tzst", ".tar"}, {Kind::Zstd, ".zstd", ""},    {Kind::Lz4, ".lz4", ""},
        {Kind::Compress, ".Z", ""},   {Kind::Compress, ".taZ", ".tar"},
    };
    // The suffix must belong to the kind found in the bytes and leave at least one character: for
    // Gzip, "a.tgz" becomes "a.tar" while ".gz" alone stays. Every suffix has its one dot in
    // front, so no two can end the same name and their order is free.
    for (const auto& s : kSuffixes) {
        if (s.kind == kind && name.size() > s.suffix.size() && name.ends_with(s.suffix)) {
            name.resize(name.size() - s.suffix.size());
            name += s.replacement;
            break;
        }
    }
    return name;
}

bool SignatureSearch::feed(const unsigned char* data, std::size_t size) {
    if (found_ || size == 0) return found_;
    // One byte less than the signature is the most of it that can lie before a boundary. An empty
    // signature would wrap here. Pieces must follow one another without a gap, as the carried
    // bytes are joined to the next piece.
    const std::size_t keep = signature_.size() - 1;
    if (carried_ > 0) {
        // carry_ has 8 bytes and `keep` is 7 at most, so 16 are enough. A signature of 4 bytes
        // split in its middle is found here among the 3 bytes before the boundary and the 3 after
        // it.
        unsigned char seam[16];
        const std::size_t head = std::min(size, keep);
        std::memcpy(seam, carry_, carried_);
        std::memcpy(seam + carried_, data, head);
        const auto* sig = reinterpret_cast<const unsigned char*>(signature_.data());
        const unsigned char* begin = seam;
        const unsigned char* end = seam + carried_ + head;
        if (std::search(begin, end, sig, sig + signature_.size()) != end) return found_ = true;
    }
    const auto first = static_cast<unsigned char>(signature_[0]);
    for (const unsigned char* p = data; p + signature_.size() <= data + size;) {
        p = static_cast<const unsigned char*>(std::memchr(p, first, static_cast<std::size_t>(data + size - p)));
        // A first byte too near the end for a whole signature is left to the carried bytes and the
        // next call.
        if (p == nullptr || p + signature_.size() > data + size) break;
        if (std::memcmp(p, signature_.data(), signature_.size()) == 0) return found_ = true;
        ++p;
    }
    // The last bytes of the stream so far, for a signature the next piece ends.
    keepLastBytes(carry_, carried_, keep, data, size);
    return false;
}

namespace {

// Where a stub's archive may begin: a zip's end record in the last 64 KiB
// and 22 bytes; RAR's signature in the first megabyte of a Windows program;
// 7z's between 0x27000 and 0x60000 of a Windows or ELF program.
struct Window {
    std::uint64_t begin, end;
};
constexpr std::uint64_t kZipEndReach = 65535 + 22;
constexpr Window kRarWindow{0, 1 << 20};
constexpr Window kSevenZipWindow{0x27000, 0x60000};

// A zip end record has 22 bytes and a comment of 65535 at most, so a file of 100000 bytes is
// searched from 34443 on. The end stays open, which takes in bytes added since the size was read.
Window zipEndWindow(std::uint64_t size) { return {size > kZipEndReach ? size - kZipEndReach : 0, ~std::uint64_t{0}}; }

// Feeds the part of [data, data + size) at `offset` that lies in `w`.
void feedWindow(SignatureSearch& search, Window w, const unsigned char* data, std::size_t size, std::uint64_t offset) {
    // For a block of 0x10000 bytes at 0x20000 and the 7z window, `from` is 0x27000 and `to`
    // 0x30000: the search gets 0x9000 bytes from data + 0x7000. A block outside the window feeds
    // nothing.
    const std::uint64_t from = std::max(w.begin, offset), to = std::min(w.end, offset + size);
    if (from < to) search.feed(data + (from - offset), static_cast<std::size_t>(to - from));
}

}  // namespace

FileSniffer::Stub FileSniffer::stub() const {
    if (headFilled_ >= 4 && std::memcmp(head_, "\x7f" "ELF", 4) == 0) return Stub::Elf;
    if (headFilled_ >= 2 && head_[0] == 'M' && head_[1] == 'Z') return Stub::Pe;
    if (headFilled_ >= 2 && head_[0] == '#' && head_[1] == '!') return Stub::Script;
    return Stub::None;
}

void FileSniffer::take(const unsigned char* data, std::size_t size, std::uint64_t offset) {
    if (offset < kHead) {
        const std::size_t n = std::min<std::uint64_t>(size, kHead - offset);
        std::memcpy(head_ + offset, data, n);
        // Blocks come here in order, so the head fills without holes and this is its length.
        headFilled_ = static_cast<std::size_t>(offset) + n;
    }
    if (!isoFilled_ && offset <= kIsoAt && offset + size >= kIsoAt + sizeof iso_) {
        std::memcpy(iso_, data + (kIsoAt - offset), sizeof iso_);
        isoFilled_ = true;
    }
    // The head was filled just above, so the first block is already searched. Falling through adds
    // up the searches: all three for a Windows program, 7z and zip for ELF, zip alone for a
    // script.
    switch (stub()) {
        case Stub::None: return;
        case Stub::Pe:
            feedWindow(rar_, kRarWindow, data, size, offset);
            [[fallthrough]];
        case Stub::Elf:
            feedWindow(sevenZip_, kSevenZipWindow, data, size, offset);
            [[fallthrough]];
        case Stub::Script:
            feedWindow(zipEnd_, zipEndWindow(sizeAtOpen_), data, size, offset);
    }
}

void FileSniffer::observe(const unsigned char* data, std::size_t size, std::uint64_t offset) {
    std::uint64_t expected = offset;
    // A block is taken only if it starts where the last one taken ended. With blocks of 65536
    // bytes at 0 and then 131072, the second finds 65536 expected, and the flag sends kind() to
    // read for itself.
    if (inOrderEnd_.compare_exchange_strong(expected, offset + size, std::memory_order_acq_rel)) {
        take(data, size, offset);
    } else {
        outOfOrder_.store(true, std::memory_order_relaxed);
    }
}

Kind FileSniffer::stubKind() const {
    // Only a search that saw its whole window in order may say "not found".
    if (sevenZip_.found()) return Kind::SevenZip;
    if (rar_.found()) return Kind::Rar;
    if (zipEnd_.found()) return Kind::ZipAtEnd;
    return Kind::Plain;
}

Kind FileSniffer::kind(int fd) {
    if (outOfOrder_.load()) {
        // Read in ranges: take again, in order, the little that is looked at:
        // the start of the file, then a stub's end.
        headFilled_ = 0;
        isoFilled_ = false;
        // The searches start anew, or bytes carried from the first pass would be joined to the
        // wrong neighbours.
        zipEnd_ = SignatureSearch(std::string_view("PK\x05\x06", 4));
        rar_ = SignatureSearch(std::string_view("Rar!\x1a\x07", 6));
        sevenZip_ = SignatureSearch(std::string_view("7z\xbc\xaf\x27\x1c", 6));
        std::vector<unsigned char> block(64 << 10);
        auto readInOrder = [&](std::uint64_t at, std::uint64_t end) {
            while (at < end) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - at));
                const ssize_t got = ::pread(fd, block.data(), want, static_cast<off_t>(at));
                if (got <= 0) return;
                take(block.data(), static_cast<std::size_t>(got), at);
                at += static_cast<std::uint64_t>(got);
            }
        };
        readInOrder(0, kHead);
        const Stub s = stub();
        // How far to read depends on the stub, which is why the head was read first. The prefix
        // covers the RAR and 7z windows the stub calls for, and the ISO 9660 descriptor in each
        // case.
        const std::uint64_t prefix = s == Stub::Pe ? kRarWindow.end : s == Stub::Elf ? kSevenZipWindow.end : kIsoAt + sizeof iso_;
        readInOrder(kHead, prefix);
        // Starting no earlier than `prefix` keeps bytes from being fed twice. For a script of
        // 10000000 bytes the first 32774 are read, then those from 9934443 to the end.
        if (s != Stub::None) readInOrder(std::max(prefix, zipEndWindow(sizeAtOpen_).begin), ~std::uint64_t{0} >> 1);
    }
    if (isoFilled_ && isIsoDescriptor(iso_)) return Kind::Iso9660;
    const Kind k = sniffStart(head_, headFilled_);
    // An archive behind a stub counts only when the start itself names no format.
    return k != Kind::Plain ? k : stubKind();
}

}  // namespace vorlane::unpack
