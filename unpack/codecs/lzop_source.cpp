#include "unpack/codecs/lzop_source.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "unpack/core/bytes.h"
#include "unpack/core/crc32.h"
#include "unpack/core/formats.h"
#include "unpack/core/reader_input.h"

namespace vorlane::unpack {
namespace {

constexpr unsigned char kMagic[9] = {0x89, 'L', 'Z', 'O', 0x00, 0x0d, 0x0a, 0x1a, 0x0a};

// The header's flags that the reading depends on.
constexpr std::uint32_t kAdler32Data = 0x0001;
constexpr std::uint32_t kAdler32Packed = 0x0002;
constexpr std::uint32_t kExtraField = 0x0040;
constexpr std::uint32_t kCrc32Data = 0x0100;
constexpr std::uint32_t kCrc32Packed = 0x0200;
constexpr std::uint32_t kFilter = 0x0800;
constexpr std::uint32_t kCrc32Header = 0x1000;

constexpr std::uint32_t kWidestDelta = 16;

// The largest block lzop and libarchive take.
constexpr std::uint32_t kLargestBlock = 64u << 20;
// The size of a block that continues in another file of a split archive.
constexpr std::uint32_t kSplit = 0xffffffffu;

bool lzoReady() {
    static const bool ready = lzo_init() == LZO_E_OK;
    return ready;
}

// The header checksum, Adler-32 or CRC-32 as the flags say, kept as the
// header is read.
struct HeaderSum {
    bool crc = false;
    std::uint32_t adler = 1, crc32 = 0;
    void add(const unsigned char* p, std::size_t n) {
        adler = lzo_adler32(adler, p, static_cast<lzo_uint>(n));
        crc32 = crc32Of(crc32, p, n);
    }
    std::uint32_t value() const { return crc ? crc32 : adler; }
};

}  // namespace

std::string lzopName(const unsigned char* h, std::size_t n) {
    if (n < sizeof kMagic + 2 || std::memcmp(h, kMagic, sizeof kMagic) != 0) return {};
    std::size_t at = sizeof kMagic;
    const unsigned version = be16(h + at);
    at += 4 + (version >= 0x0940 ? 2 : 0) + 1 + (version >= 0x0940 ? 1 : 0);
    if (n < at + 4) return {};
    const std::uint32_t flags = be32(h + at);
    at += 4 + ((flags & kFilter) != 0 ? 4 : 0) + 4 + 4 + (version >= 0x0940 ? 4 : 0);
    if (n <= at || n < at + 1 + h[at]) return {};
    return {reinterpret_cast<const char*>(h + at + 1), h[at]};
}

LzopSource::LzopSource(Source& upstream, MemoryChain& chain) : in_(upstream), memory_(chain) {
    if (!lzoReady()) failure_ = ScanFailure::UnsupportedArchive;
}

bool LzopSource::take32(std::uint32_t& value) {
    unsigned char b[4];
    if (!in_.take(b, 4)) return false;
    value = be32(b);
    return true;
}

ScanFailure LzopSource::header() {
    const auto cut = [&] { return in_.shortBy(ScanFailure::DamagedArchive); };
    HeaderSum sum;
    // Read a field and add it to the checksum.
    const auto field = [&](unsigned char* into, std::size_t n) {
        if (!in_.take(into, n)) return false;
        sum.add(into, n);
        return true;
    };
    unsigned char b[12];  // the widest field read at once: the mode and the time
    if (!field(b, 4)) return cut();
    const unsigned version = be16(b);
    if (version < 0x0900) return ScanFailure::DamagedArchive;
    const bool newer = version >= 0x0940;
    if (newer) {
        if (!field(b, 2)) return cut();
        if (be16(b) < 0x0900) return ScanFailure::DamagedArchive;
    }
    if (!field(b, newer ? 2 : 1)) return cut();
    const unsigned method = b[0];
    if (!field(b, 4)) return cut();
    flags_ = be32(b);
    sum.crc = (flags_ & kCrc32Header) != 0;
    filter_ = 0;
    if ((flags_ & kFilter) != 0) {
        if (!field(b, 4)) return cut();
        filter_ = be32(b);
    }
    // The mode, the time (two words from 0.94 on).
    if (!field(b, newer ? 12 : 8)) return cut();
    if (!field(b, 1)) return cut();
    unsigned char name[255];
    if (b[0] > 0 && !field(name, b[0])) return cut();
    const std::uint32_t expected = sum.value();
    std::uint32_t stored = 0;
    if (!take32(stored)) return cut();
    if (stored != expected) return ScanFailure::DamagedArchive;
    // LZO1X-1, LZO1X-1(15) and LZO1X-999 all decode with lzo1x; lzop's
    // filters are deltas of 1 to 16 bytes.
    if (method < 1 || method > 3 || filter_ > kWidestDelta) return ScanFailure::UnsupportedArchive;
    if ((flags_ & kExtraField) != 0) {
        // Its checksum covers its length and its bytes.
        HeaderSum extra;
        extra.crc = sum.crc;
        std::uint32_t length = 0;
        if (!in_.take(b, 4)) return cut();
        extra.add(b, 4);
        length = be32(b);
        std::vector<unsigned char> chunk(std::min<std::uint32_t>(length, 4096));
        for (std::uint32_t left = length; left > 0;) {
            const std::size_t n = std::min<std::size_t>(left, chunk.size());
            if (!in_.take(chunk.data(), n)) return cut();
            extra.add(chunk.data(), n);
            left -= static_cast<std::uint32_t>(n);
        }
        if (!take32(stored)) return cut();
        if (stored != extra.value()) return ScanFailure::DamagedArchive;
    }
    return ScanFailure::None;
}

bool LzopSource::room(std::size_t packed, std::size_t unpacked) {
    const std::size_t wantPacked = std::max(packed, packed_ ? packed_->size() : 0);
    const std::size_t wantOut = std::max(unpacked, out_ ? out_->size() : 0);
    if (packed_ && out_ && wantPacked == packed_->size() && wantOut == out_->size()) return true;
    if (!memory_.growTo(wantPacked + wantOut)) return false;
    try {
        if (!packed_ || packed_->size() < wantPacked) packed_ = std::make_unique<Block>(wantPacked);
        if (!out_ || out_->size() < wantOut) out_ = std::make_unique<Block>(wantOut);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

ssize_t LzopSource::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (pending_ != ScanFailure::None) return fail(pending_);
    if (ended_) return 0;
    const auto cut = [&] { return fail(in_.shortBy(ScanFailure::DamagedArchive)); };
    std::uint32_t unpacked = 0;
    while (unpacked == 0) {
        if (!inFile_) {
            // Another file follows only where its magic does; lzop ignores
            // anything else after the last one.
            unsigned char magic[sizeof kMagic];
            const bool whole = in_.take(magic, sizeof magic);
            if (in_.failed()) return fail(in_.failure());
            if (!whole || std::memcmp(magic, kMagic, sizeof magic) != 0) {
                if (first_) return fail(ScanFailure::DamagedArchive);
                ended_ = true;
                return 0;
            }
            const ScanFailure why = header();
            if (why != ScanFailure::None) return fail(why);
            inFile_ = true;
            first_ = false;
        }
        if (!take32(unpacked)) return cut();
        // A size of 0 ends the file.
        if (unpacked == 0) inFile_ = false;
    }
    if (unpacked == kSplit) return fail(ScanFailure::UnsupportedArchive);
    std::uint32_t packed = 0;
    if (unpacked > kLargestBlock || !take32(packed)) return cut();
    if (packed == 0 || packed > unpacked) return fail(ScanFailure::DamagedArchive);
    // The checksums of the decoded bytes, then of the packed ones, which
    // a block stored as it is does not repeat.
    std::uint32_t adlerData = 0, crcData = 0, adlerPacked = 0, crcPacked = 0;
    const bool compressed = packed < unpacked;
    if (((flags_ & kAdler32Data) != 0 && !take32(adlerData)) || ((flags_ & kCrc32Data) != 0 && !take32(crcData))) return cut();
    if (compressed && (((flags_ & kAdler32Packed) != 0 && !take32(adlerPacked)) ||
                       ((flags_ & kCrc32Packed) != 0 && !take32(crcPacked)))) {
        return cut();
    }
    if (!room(packed, compressed ? unpacked : 0)) return fail(ScanFailure::OutOfMemory);
    if (!in_.take(packed_->data(), packed)) return cut();
    const unsigned char* data = packed_->data();
    lzo_uint made = unpacked;
    if (compressed) {
        if (((flags_ & kAdler32Packed) != 0 && lzo_adler32(1, packed_->data(), packed) != adlerPacked) ||
            ((flags_ & kCrc32Packed) != 0 && crc32Of(0, packed_->data(), packed) != crcPacked)) {
            return fail(ScanFailure::DamagedArchive);
        }
        const int r = lzo1x_decompress_safe(packed_->data(), packed, out_->data(), &made, nullptr);
        if (r != LZO_E_OK || made != unpacked) {
            // What was decoded before the fault is handed over first.
            pending_ = ScanFailure::DamagedArchive;
            if (made == 0 || made > unpacked) return fail(pending_);
            *block = out_->data();
            return static_cast<ssize_t>(made);
        }
        data = out_->data();
    }
    if (filter_ != 0) {
        // Each byte was stored less the one `filter_` before it, within the block.
        unsigned char* p = compressed ? out_->data() : packed_->data();
        for (std::size_t i = filter_; i < made; ++i) p[i] = static_cast<unsigned char>(p[i] + p[i - filter_]);
    }
    if (((flags_ & kAdler32Data) != 0 && lzo_adler32(1, data, made) != adlerData) ||
        ((flags_ & kCrc32Data) != 0 && crc32Of(0, data, made) != crcData)) {
        pending_ = ScanFailure::DamagedArchive;
    }
    *block = data;
    return static_cast<ssize_t>(made);
}

namespace {

void bidLzop(const unsigned char* h, std::size_t n, Bids& bids) {
    if (n >= sizeof kMagic && std::memcmp(h, kMagic, sizeof kMagic) == 0) bids.add(Kind::Lzop);
}

std::unique_ptr<Source> openLzop(const ReaderInput& in) { return std::make_unique<LzopSource>(in.source, in.memory); }

// Its blocks are taken within the budget as they are read.
std::uint64_t lzopMemory(const unsigned char*, std::size_t, std::uint64_t) { return 0; }

constexpr Suffix kLzopSuffixes[] = {{".lzo", ""}, {".tzo", ".tar"}};

}  // namespace

// Its row of the registry: a stream, read as it comes, decoded here.
extern const Format kLzopFormat;
const Format kLzopFormat{
    Kind::Lzop, "lzop", true, false, false, false, Reader::Lzo, nullptr, lzopMemory, kLzopSuffixes, bidLzop, openLzop,
    lzopName};

}  // namespace vorlane::unpack
