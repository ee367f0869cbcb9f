// Decoders of streams that follow one another, and of blocks, give what was
// packed wherever the pieces of their input end: a stream, member, frame or
// block that starts a few bytes before or after the end of a read, streams
// whose output ends beside the end of a decoder's output block, and input
// fed a few bytes at a time. What was packed is the truth: every fixture is
// made here, stream by stream, with zlib, libbz2, liblzma, libzstd and
// liblz4, or with compress.
#include <gtest/gtest.h>
#include <lz4.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "packers.h"
#include "test_files.h"
#include "unpack/core/budget.h"
#include "unpack/codecs/bzip2_blocks_source.h"
#include "unpack/codecs/bzip2_source.h"
#include "unpack/codecs/compress_source.h"
#include "unpack/core/formats.h"
#include "unpack/codecs/inflate_source.h"
#include "unpack/codecs/lz4_source.h"
#include "unpack/codecs/lzma_source.h"
#include "unpack/codecs/xz_blocks_source.h"
#include "unpack/codecs/zstd_source.h"

namespace vorlane::unpack {
namespace {

using namespace vorlane::testing;

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

// Input whose bytes are handed over in pieces that end at each of `cuts`,
// and every `piece` bytes between them.
class Cut : public Source {
public:
    Cut(const std::string& bytes, std::vector<std::size_t> cuts, std::size_t piece)
        : bytes_(bytes), cuts_(std::move(cuts)), piece_(piece) {
        std::sort(cuts_.begin(), cuts_.end());
    }
    ssize_t read(const unsigned char** block) override {
        if (at_ >= bytes_.size()) return 0;
        std::size_t end = std::min(at_ + piece_, bytes_.size());
        while (next_ < cuts_.size() && cuts_[next_] <= at_) ++next_;
        if (next_ < cuts_.size()) end = std::min(end, cuts_[next_]);
        *block = reinterpret_cast<const unsigned char*>(bytes_.data()) + at_;
        const std::size_t n = end - at_;
        at_ = end;
        return static_cast<ssize_t>(n);
    }

private:
    const std::string& bytes_;
    std::vector<std::size_t> cuts_;
    std::size_t piece_;
    std::size_t at_ = 0, next_ = 0;
};

// Packed streams one after another, what they decode to, and where in the
// packed bytes each stream and each block starts.
struct Packed {
    std::string bytes, plain;
    std::vector<std::size_t> seams;
    void add(const std::string& packed, const std::string& unpacked, const std::vector<std::size_t>& inner = {}) {
        seams.push_back(bytes.size());
        for (const std::size_t s : inner) seams.push_back(bytes.size() + s);
        bytes += packed;
        plain += unpacked;
    }
};

// gzip

// Members whose bytes end beside the 64 KiB the reader hands over at a
// time, an empty one, and headers of several lengths and every field.
Packed gzipMembers() {
    Packed p;
    for (int d = -3; d <= 1; ++d) {
        const std::string plain = text(64 * KiB + static_cast<std::size_t>(d), 10 + static_cast<std::uint32_t>(d));
        p.add(gzip(plain, d % 2 == 0 ? "boot.bin" : nullptr), plain);
    }
    p.add(gzip("", nullptr), "");
    p.add(gzip(text(300000, 3), "a longer name for a longer header"), text(300000, 3));
    p.add(gzip(text(1000, 4), "boot.bin", true), text(1000, 4));
    p.add(gzip(text(1000, 5), nullptr, true), text(1000, 5));
    return p;
}

// bzip2

// Where a block or the stream end starts, in bytes: the byte that holds
// the first bit of its 48-bit magic.
std::vector<std::size_t> bzip2Blocks(const std::string& packed) {
    std::vector<std::size_t> at;
    std::uint64_t window = 0;
    for (std::size_t bit = 0; bit < 8 * packed.size(); ++bit) {
        window = (window << 1 | (static_cast<unsigned char>(packed[bit / 8]) >> (7 - bit % 8) & 1)) & 0xFFFFFFFFFFFF;
        if (bit >= 47 && (window == 0x314159265359 || window == 0x177245385090)) at.push_back((bit - 47) / 8);
    }
    return at;
}

void addBzip2(Packed& p, const std::string& plain, int level) {
    const std::string packed = bzip2Stream(plain, level);
    p.add(packed, plain, bzip2Blocks(packed));
}

// Streams of several blocks whose bytes end beside the 256 KiB the readers
// hand over at a time, an empty one, and streams of other block sizes.
Packed bzip2Streams() {
    Packed p;
    for (int d = -3; d <= 1; ++d) addBzip2(p, text(256 * KiB + static_cast<std::size_t>(d), 20 + static_cast<std::uint32_t>(d)), 1);
    addBzip2(p, "", 9);
    addBzip2(p, "x", 5);
    addBzip2(p, text(150000, 4), 9);
    return p;
}

// Single blocks of about 4 MiB, the most the block reader holds whole: runs
// that one level-9 block holds many megabytes of.
Packed bzip2LargeBlocks() {
    Packed p;
    for (int d = -1; d <= 1; ++d) {
        std::string plain;
        for (std::uint32_t x = 9; plain.size() < 4 * MiB + static_cast<std::size_t>(d); x = x * 1103515245 + 12345) {
            plain.append(200 + (x >> 16) % 200, static_cast<char>('a' + (x >> 8) % 26));
        }
        plain.resize(4 * MiB + static_cast<std::size_t>(d));
        addBzip2(p, plain, 9);
    }
    return p;
}

// bzip2 streams of exactly `size` packed bytes: noise packed in streams of
// halving sizes, then small ones that make up the rest to the byte.
std::string bzip2Filler(std::size_t size, std::string& plain) {
    static std::vector<std::pair<std::string, std::string>> large;  // packed, plain
    static std::map<std::size_t, std::string> small;                // packed size, plain
    if (large.empty()) {
        for (std::size_t n = 512 * KiB; n >= KiB; n /= 2) {
            const std::string raw = noise(n, static_cast<std::uint32_t>(n));
            large.emplace_back(bzip2Stream(raw, 1), raw);
        }
        for (std::size_t n = 0; n <= 400; ++n) {
            const std::string raw = noise(n, static_cast<std::uint32_t>(n + 7));
            small.emplace(bzip2Stream(raw, 1).size(), raw);
        }
    }
    std::string out;
    for (const auto& [packed, raw] : large) {
        while (out.size() + packed.size() + 2000 <= size) {
            out += packed;
            plain += raw;
        }
    }
    // The rest, of at most a few kilobytes, from the small streams: the
    // fewest that make it up exactly.
    const std::size_t rest = size - out.size();
    std::vector<std::size_t> count(rest + 1, SIZE_MAX), last(rest + 1, 0);
    count[0] = 0;
    for (std::size_t n = 1; n <= rest; ++n) {
        for (const auto& [bytes, raw] : small) {
            if (bytes <= n && count[n - bytes] != SIZE_MAX && count[n - bytes] + 1 < count[n]) {
                count[n] = count[n - bytes] + 1;
                last[n] = bytes;
            }
        }
    }
    EXPECT_NE(count[rest], SIZE_MAX) << "no small streams make up " << rest << " bytes";
    for (std::size_t n = rest; n > 0 && count[n] != SIZE_MAX; n -= last[n]) {
        out += bzip2Stream(small[last[n]], 1);
        plain += small[last[n]];
    }
    return out;
}

// A stream start, and a block start, at each of the bytes beside the ends
// of the 1 MiB pieces the block reader takes its input in.
Packed bzip2AtChunks() {
    const std::string plain = text(250000, 6);
    const std::string stream = bzip2Stream(plain, 1);
    const std::size_t block = bzip2Blocks(stream).at(1);
    Packed p;
    for (const std::size_t offset : {std::size_t{0}, block}) {
        for (int d = -3; d <= 1; ++d) {
            const std::size_t target = (p.bytes.size() / MiB + 1) * MiB + static_cast<std::size_t>(d);
            std::string filled;
            const std::string filler = bzip2Filler(target - offset - p.bytes.size(), filled);
            p.add(filler, filled);
            p.add(stream, plain, bzip2Blocks(stream));
            EXPECT_EQ((p.bytes.size() - stream.size() + offset) % MiB, (MiB + static_cast<std::size_t>(d)) % MiB);
        }
    }
    return p;
}

// xz

// Where the stream's blocks, index and footer start, from its index.
std::vector<std::size_t> xzParts(const std::string& stream) {
    lzma_stream_flags flags{};
    EXPECT_EQ(lzma_stream_footer_decode(&flags, reinterpret_cast<const std::uint8_t*>(stream.data() + stream.size() - 12)),
              LZMA_OK);
    const std::size_t indexAt = stream.size() - 12 - static_cast<std::size_t>(flags.backward_size);
    lzma_index* index = nullptr;
    std::uint64_t limit = UINT64_MAX;
    std::size_t pos = 0;
    EXPECT_EQ(lzma_index_buffer_decode(&index, &limit, nullptr, reinterpret_cast<const std::uint8_t*>(stream.data() + indexAt),
                                       &pos, static_cast<std::size_t>(flags.backward_size)),
              LZMA_OK);
    std::vector<std::size_t> at;
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) at.push_back(static_cast<std::size_t>(iter.block.compressed_stream_offset));
    lzma_index_end(index, nullptr);
    at.push_back(indexAt);
    at.push_back(stream.size() - 12);
    return at;
}

void addXz(Packed& p, const std::string& plain, std::size_t blockSize) {
    const std::string stream = xzStream(plain, blockSize);
    p.add(stream, plain, xzParts(stream));
}

// Streams of blocks given to tasks and of blocks decoded in one stream,
// whose bytes end beside the 64 KiB a decoder hands over at a time; an
// empty stream; padding between streams.
Packed xzStreams() {
    Packed p;
    addXz(p, text(300000, 30), 64 * KiB);
    for (int d = -3; d <= 1; ++d) {
        addXz(p, text(64 * KiB + static_cast<std::size_t>(d), 31 + static_cast<std::uint32_t>(d)), d % 2 == 0 ? 0 : 64 * KiB + 1);
    }
    addXz(p, "", 0);
    p.add(std::string(4, '\0'), "");
    addXz(p, text(200000, 32), 40000);
    p.add(std::string(8, '\0'), "");
    addXz(p, text(1000, 33), 0);
    return p;
}

// zstd

std::vector<std::size_t> zstdBlocks(const std::string& frame) {
    std::vector<std::size_t> at;
    // The frame header: magic, descriptor, window, dictionary and size.
    const auto descriptor = static_cast<unsigned char>(frame[4]);
    const bool single = (descriptor >> 5 & 1) != 0;
    const unsigned sizeFlag = descriptor >> 6;
    static const std::size_t kDictionary[] = {0, 1, 2, 4}, kSize[] = {0, 2, 4, 8};
    std::size_t pos = 5 + (single ? 0 : 1) + kDictionary[descriptor & 3] + (sizeFlag == 0 && single ? 1 : kSize[sizeFlag]);
    for (bool last = false; !last && pos + 3 <= frame.size();) {
        at.push_back(pos);
        const std::uint64_t h = le(frame, pos, 3);
        last = (h & 1) != 0;
        const std::uint64_t type = h >> 1 & 3, size = h >> 3;
        pos += 3 + (type == 1 ? 1 : size);
    }
    return at;
}

void addZstd(Packed& p, const std::string& plain, int level) {
    const std::string frame = zstdFrame(plain, level);
    p.add(frame, plain, zstdBlocks(frame));
}

// Frames whose bytes end beside the 128 KiB the decoder hands over at a
// time, an empty frame and skippable frames.
Packed zstdFrames() {
    Packed p;
    for (int d = -3; d <= 1; ++d) {
        addZstd(p, text(ZSTD_DStreamOutSize() + static_cast<std::size_t>(d), 40 + static_cast<std::uint32_t>(d)), 1 + (d + 3) % 3);
    }
    addZstd(p, "", 3);
    std::string skippable("\x50\x2A\x4D\x18", 4);
    putLe(skippable, 9, 4);
    skippable += "ignored!!";
    p.add(skippable, "");
    addZstd(p, text(500000, 41), 19);
    return p;
}

// lz4

std::vector<std::size_t> lz4Blocks(const std::string& frame) {
    const auto flags = static_cast<unsigned char>(frame[4]);
    std::size_t pos = 4 + 2 + ((flags & 0x08) != 0 ? 8 : 0) + ((flags & 0x01) != 0 ? 4 : 0) + 1;
    std::vector<std::size_t> at;
    for (;;) {
        at.push_back(pos);
        const std::uint64_t word = le(frame, pos, 4);
        if (word == 0) break;
        pos += 4 + (word & 0x7FFFFFFF) + ((flags & 0x10) != 0 ? 4 : 0);
    }
    return at;
}

void addLz4(Packed& p, const std::string& plain, bool sized) {
    const std::string frame = lz4Frame(plain, sized);
    p.add(frame, plain, lz4Blocks(frame));
}

// Frames whose bytes end beside the 4 MiB the decoder hands over at a
// time, an empty frame and a skippable one.
Packed lz4Frames() {
    Packed p;
    for (int d = -3; d <= 1; ++d) addLz4(p, text(4 * MiB + static_cast<std::size_t>(d), 50 + static_cast<std::uint32_t>(d)), d % 2 == 0);
    addLz4(p, "", false);
    std::string skippable("\x51\x2A\x4D\x18", 4);
    putLe(skippable, 3, 4);
    skippable += "abc";
    p.add(skippable, "");
    addLz4(p, text(100000, 51), true);
    return p;
}

// The legacy format: a magic, then blocks of a 4-byte packed size and at
// most 8 MiB packed as one; streams one after another.
Packed lz4Legacy() {
    Packed p;
    for (const std::size_t size : {8 * MiB - 1, 8 * MiB, 8 * MiB + 1, std::size_t{70000}}) {
        const std::string plain = text(size, static_cast<std::uint32_t>(size));
        std::string stream("\x02\x21\x4C\x18", 4);
        std::vector<std::size_t> blocks;
        for (std::size_t at = 0; at < plain.size(); at += 8 * MiB) {
            const std::size_t n = std::min(8 * MiB, plain.size() - at);
            std::string packed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(n))), '\0');
            const int got = LZ4_compress_default(plain.data() + at, packed.data(), static_cast<int>(n), static_cast<int>(packed.size()));
            EXPECT_GT(got, 0);
            blocks.push_back(stream.size());
            putLe(stream, static_cast<std::uint64_t>(got), 4);
            stream.append(packed.data(), static_cast<std::size_t>(got));
        }
        p.add(stream, plain, blocks);
    }
    return p;
}

Packed lzipMembers() {
    Packed p;
    for (int d = -3; d <= 1; ++d) {
        const std::string plain = text(64 * KiB + static_cast<std::size_t>(d), 60 + static_cast<std::uint32_t>(d));
        p.add(lzipMember(plain), plain);
    }
    p.add(lzipMember(""), "");
    p.add(lzipMember(text(200000, 61)), text(200000, 61));
    return p;
}

// compress, by the compress program: one stream, whose codes widen and
// whose table is cleared at places of its own.
Packed compressed(int bits) {
    Packed p;
    TempDir dir;
    const std::string plain = text(200000, 70) + noise(100000, 71) + text(300000, 72);
    const std::string path = dir.write("plain", plain);
    const std::string command = "compress -c -b" + std::to_string(bits) + " < '" + path + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string packed;
    if (pipe != nullptr) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) packed.append(buffer, n);
        ::pclose(pipe);
    }
    if (!packed.empty()) p.add(packed, plain);
    return p;
}

using Make = Packed (*)();
Packed compressed16() { return compressed(16); }
Packed compressed12() { return compressed(12); }

// Each fixture is made once, for every decoder that reads it.
const Packed& fixture(Make make) {
    static std::map<Make, Packed> made;
    auto it = made.find(make);
    if (it == made.end()) it = made.emplace(make, make()).first;
    return it->second;
}

// The decoders, on a budget of their own.
struct Decoding {
    MemoryBudget budget{std::uint64_t{1} << 30};
    MemoryChain chain{budget};
};
using Decoder = std::unique_ptr<Source> (*)(Source& input, Decoding& d);

std::unique_ptr<Source> oneThreadBzip2(Source& in, Decoding&) { return std::make_unique<Bzip2Source>(in); }
std::unique_ptr<Source> bzip2Blocks(Source& in, Decoding& d) {
    return std::make_unique<Bzip2BlocksSource>(in, d.chain, poolOf(4), 4);
}
std::unique_ptr<Source> gzipMembersDecoder(Source& in, Decoding&) {
    return std::make_unique<InflateSource>(in, InflateSource::Framing::Gzip);
}
std::unique_ptr<Source> oneXzDecoder(Source& in, Decoding& d) { return std::make_unique<LzmaSource>(in, Kind::Xz, d.chain); }
std::unique_ptr<Source> xzBlocks(Source& in, Decoding& d) { return std::make_unique<XzBlocksSource>(in, d.chain, poolOf(4), 4); }
std::unique_ptr<Source> zstdDecoder(Source& in, Decoding& d) { return std::make_unique<ZstdSource>(in, d.chain); }
std::unique_ptr<Source> lz4Decoder(Source& in, Decoding&) { return std::make_unique<Lz4Source>(in); }
std::unique_ptr<Source> lzipDecoder(Source& in, Decoding& d) { return std::make_unique<LzmaSource>(in, Kind::Lzip, d.chain); }
std::unique_ptr<Source> compressDecoder(Source& in, Decoding&) { return std::make_unique<CompressSource>(in); }

struct Row {
    const char* label;
    Make make;
    Decoder decoder;
    // The fixture's seams are where the decoder's own pieces end, not
    // where the input's reads do: read in upstream's usual blocks only.
    bool inputPiecesOnly = false;
};

const Row kRows[] = {
    {"bzip2_one_thread", bzip2Streams, oneThreadBzip2},
    {"bzip2_blocks", bzip2Streams, bzip2Blocks},
    {"bzip2_one_thread_large_blocks", bzip2LargeBlocks, oneThreadBzip2},
    {"bzip2_blocks_large_blocks", bzip2LargeBlocks, bzip2Blocks},
    {"bzip2_blocks_at_chunk_ends", bzip2AtChunks, bzip2Blocks, true},
    {"gzip_members", gzipMembers, gzipMembersDecoder},
    {"xz_one_decoder", xzStreams, oneXzDecoder},
    {"xz_blocks", xzStreams, xzBlocks},
    {"zstd_frames", zstdFrames, zstdDecoder},
    {"lz4_frames", lz4Frames, lz4Decoder},
    {"lz4_legacy", lz4Legacy, lz4Decoder},
    {"lzip_members", lzipMembers, lzipDecoder},
    {"compress", compressed16, compressDecoder},
    {"compress_12_bits", compressed12, compressDecoder},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.label; }

class Seams : public ::testing::TestWithParam<Row> {};

TEST_P(Seams, WhatWasPackedWhereverTheInputPiecesEnd) {
    const Row& row = GetParam();
    const Packed& packed = fixture(row.make);
    if (packed.bytes.empty()) GTEST_SKIP() << "compress is not installed";
    struct Plan {
        std::string label;
        std::vector<std::size_t> cuts;
        std::size_t piece;
    };
    std::vector<Plan> plans;
    if (row.inputPiecesOnly) {
        plans.push_back({"pieces of 64 KiB", {}, 64 * KiB});
    } else {
        // Reads that end a few bytes before or after every seam at once:
        // the seams lie far enough apart for each to be seen alone.
        for (int d = -3; d <= 1; ++d) {
            Plan plan{"reads that end " + std::to_string(d) + " bytes from each seam", {}, 64 * KiB};
            for (const std::size_t s : packed.seams) {
                if (static_cast<std::ptrdiff_t>(s) + d > 0) plan.cuts.push_back(s + static_cast<std::size_t>(d));
            }
            plans.push_back(std::move(plan));
        }
        plans.push_back({"pieces of 7 bytes", {}, 7});
        if (packed.bytes.size() <= MiB) plans.push_back({"pieces of 1 byte", {}, 1});
    }
    for (const Plan& plan : plans) {
        Cut input(packed.bytes, plan.cuts, plan.piece);
        Decoding d;
        const std::unique_ptr<Source> decoder = row.decoder(input, d);
        std::string got;
        ssize_t n;
        for (const unsigned char* block = nullptr; (n = decoder->read(&block)) > 0;) {
            got.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(n));
        }
        ASSERT_EQ(n, 0) << plan.label << ": failed with " << failureReason(decoder->failure()) << " after " << got.size()
                        << " bytes";
        EXPECT_FALSE(decoder->damaged()) << plan.label;
        ASSERT_EQ(got.size(), packed.plain.size()) << plan.label;
        EXPECT_TRUE(got == packed.plain) << plan.label;
    }
}

INSTANTIATE_TEST_SUITE_P(Decoders, Seams, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorlane::unpack
