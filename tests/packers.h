// Streams packed in tests with the formats' own libraries, as the tools
// that use them write them, and the plain bytes to pack.
#pragma once

#include <gtest/gtest.h>
#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <random>
#include <string>

namespace vorlane::testing {

// Words that pack as text does, with no run long enough to matter.
inline std::string text(std::size_t size, std::uint32_t seed) {
    static const char* const words[] = {"boot ", "image ", "kernel ", "data ", "table ", "menu ", "save ", "font "};
    std::mt19937 random(seed);
    std::string s;
    while (s.size() < size) s += words[random() % 8];
    s.resize(size);
    return s;
}

inline std::string noise(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
}

inline std::uint64_t le(const std::string& s, std::size_t at, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(s[at + i])} << (8 * i);
    return v;
}

inline void putLe(std::string& s, std::uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
}

// A gzip member; `name`, when given, in its header, and with `everything`
// an extra field, a comment and the header's CRC too.
inline std::string gzip(const std::string& plain, const char* name, bool everything = false) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header header{};
    header.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
    static unsigned char extra[] = "AB\x04\x00data";
    static char comment[] = "made for a test";
    if (everything) {
        header.extra = extra;
        header.extra_len = sizeof extra - 1;
        header.comment = reinterpret_cast<Bytef*>(comment);
        header.hcrc = 1;
    }
    if (name != nullptr || everything) deflateSetHeader(&z, &header);
    std::string out(deflateBound(&z, static_cast<uLong>(plain.size())) + 256, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string bzip2Stream(const std::string& plain, int level) {
    std::string out(plain.size() + plain.size() / 50 + 1024, '\0');
    auto size = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(plain.data()),
                                       static_cast<unsigned>(plain.size()), level, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

// Streams of blocks of `blockSize` whose headers give their sizes, as a
// multi-threaded xz writes; with blockSize 0, of one block whose header
// does not, as a single-threaded one writes.
inline std::string xzStream(const std::string& plain, std::size_t blockSize) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (blockSize > 0) {
        lzma_mt mt{};
        mt.threads = 2;
        mt.block_size = blockSize;
        mt.preset = 1;
        mt.check = LZMA_CHECK_CRC64;
        EXPECT_EQ(lzma_stream_encoder_mt(&s, &mt), LZMA_OK);
    } else {
        EXPECT_EQ(lzma_easy_encoder(&s, 1, LZMA_CHECK_CRC32), LZMA_OK);
    }
    std::string out(plain.size() + plain.size() / 10 + 4096, '\0');
    s.next_in = reinterpret_cast<const std::uint8_t*>(plain.data());
    s.avail_in = plain.size();
    s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

inline std::string zstdFrame(const std::string& plain, int level) {
    std::string frame(ZSTD_compressBound(plain.size()), '\0');
    const std::size_t n = ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), level);
    EXPECT_FALSE(ZSTD_isError(n));
    frame.resize(n);
    return frame;
}

// Blocks of 64 KiB, and a checksum of the whole; `sized`: the frame gives
// its size, and each block a checksum.
inline std::string lz4Frame(const std::string& plain, bool sized) {
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = LZ4F_max64KB;
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    prefs.frameInfo.blockChecksumFlag = sized ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
    prefs.frameInfo.contentSize = sized ? plain.size() : 0;
    std::string frame(LZ4F_compressFrameBound(plain.size(), &prefs), '\0');
    const std::size_t n = LZ4F_compressFrame(frame.data(), frame.size(), plain.data(), plain.size(), &prefs);
    EXPECT_FALSE(LZ4F_isError(n));
    frame.resize(n);
    return frame;
}

// lzip: members as lzip writes them, an LZMA stream with its end marker
// between a header and a trailer.
inline std::string lzipMember(const std::string& plain) {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 1);
    options.dict_size = 1 << 20;
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&s, filters), LZMA_OK);
    std::string packed(plain.size() + plain.size() / 10 + 4096, '\0');
    s.next_in = reinterpret_cast<const std::uint8_t*>(plain.data());
    s.avail_in = plain.size();
    s.next_out = reinterpret_cast<std::uint8_t*>(packed.data());
    s.avail_out = packed.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    packed.resize(s.total_out);
    lzma_end(&s);
    std::string member("LZIP\x01\x14", 6);  // version 1, a dictionary of 1 MiB
    member += packed;
    putLe(member, crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())), 4);
    putLe(member, plain.size(), 8);
    putLe(member, member.size() + 8, 8);
    return member;
}

}  // namespace vorlane::testing
