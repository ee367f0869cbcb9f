// The lzma decoder for lc + lp above 4 against liblzma's encoder, for lc,
// lp and pb that liblzma writes: it must give the encoded bytes back
// exactly, as fed in any pieces, with no size in the header or with it; a
// cut stream gives a prefix of them and fails. (Streams of more literal
// bits, and streams that end at their size with no end marker, as 7z
// writes them, are tested against 7z by the unpacking tests.)
#include <gtest/gtest.h>
#include <lzma.h>

#include <string>
#include <vector>

#include "pieces.h"
#include "unpack/core/budget.h"
#include "unpack/codecs/lzma_wide_source.h"

namespace vorlane::unpack {
namespace {

using vorlane::testing::Pieces;

// Text with repeats far and near, and random runs: literals after
// matches, every kind of match and distances past the 64 KiB window.
std::string sample(std::size_t size) {
    std::string s;
    std::uint32_t x = 7;
    const auto next = [&x] { return x = x * 1103515245 + 12345; };
    while (s.size() < size) {
        const std::uint32_t kind = (next() >> 16) % 4;
        if (kind == 0 && s.size() > 1000) {
            const std::size_t from = (next() >> 8) % (s.size() - 300);
            s += s.substr(from, 20 + (next() >> 16) % 250);
        } else if (kind == 1) {
            for (int i = 0; i < 40; ++i) s += static_cast<char>(next() >> 24);
        } else {
            s += "flash near misses, flash1:| and 0:/ and boot data ";
        }
    }
    s.resize(size);
    return s;
}

// An lzma "alone" stream of `data`, which ends with an end marker; with
// `sized`, its header gives its size too.
std::string encode(const std::string& data, unsigned lc, unsigned lp, unsigned pb, bool sized) {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    options.dict_size = 64 << 10;
    options.lc = lc;
    options.lp = lp;
    options.pb = pb;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string out(data.size() + data.size() / 2 + 4096, '\0');
    std::size_t written = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                     reinterpret_cast<std::uint8_t*>(out.data()), &written, out.size()),
              LZMA_OK);
    out.resize(written);
    std::string header(13, '\0');
    header[0] = static_cast<char>((pb * 5 + lp) * 9 + lc);
    for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<char>(options.dict_size >> (8 * i));
    const std::uint64_t size = sized ? data.size() : UINT64_MAX;
    for (int i = 0; i < 8; ++i) header[5 + i] = static_cast<char>(size >> (8 * i));
    return header + out;
}

struct Decoded {
    std::string bytes;
    ScanFailure failure = ScanFailure::None;
};

Decoded decode(const std::string& packed, std::size_t piece) {
    MemoryBudget budget(std::uint64_t{64} << 20);
    MemoryChain chain(budget);
    Pieces input(packed, piece);
    LzmaWideSource lzma(input, chain);
    Decoded d;
    for (;;) {
        const unsigned char* block = nullptr;
        const ssize_t got = lzma.read(&block);
        if (got < 0) {
            d.failure = lzma.failure();
            break;
        }
        if (got == 0) break;
        d.bytes.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(got));
    }
    return d;
}

TEST(LzmaWideSource, GivesBackWhatLiblzmaEncoded) {
    const std::string data = sample(300000);
    struct Row {
        unsigned lc, lp, pb;
    };
    for (const Row row : {Row{3, 0, 2}, Row{0, 4, 4}, Row{4, 0, 0}, Row{1, 3, 1}, Row{0, 0, 0}, Row{2, 2, 3}}) {
        for (const bool sized : {false, true}) {
            const std::string packed = encode(data, row.lc, row.lp, row.pb, sized);
            for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, packed.size()}) {
                const Decoded d = decode(packed, piece);
                EXPECT_EQ(d.failure, ScanFailure::None)
                    << "lc " << row.lc << " lp " << row.lp << " pb " << row.pb << (sized ? ", sized" : "") << ", pieces of " << piece;
                EXPECT_TRUE(d.bytes == data)
                    << "lc " << row.lc << " lp " << row.lp << " pb " << row.pb << (sized ? ", sized" : "") << ", pieces of " << piece;
            }
        }
    }
}

TEST(LzmaWideSource, ACutStreamGivesWhatCameBeforeAndFails) {
    const std::string data = sample(300000);
    for (const bool sized : {false, true}) {
        const std::string packed = encode(data, 3, 0, 2, sized);
        for (const std::size_t cut : {std::size_t{5}, std::size_t{20}, packed.size() / 2, packed.size() - 1}) {
            const Decoded d = decode(packed.substr(0, cut), 4096);
            EXPECT_EQ(d.failure, ScanFailure::DamagedArchive) << "cut at " << cut;
            EXPECT_EQ(d.bytes, data.substr(0, d.bytes.size())) << "cut at " << cut;
            if (cut > packed.size() / 3) {
                EXPECT_GT(d.bytes.size(), data.size() / 4) << "cut at " << cut;
            }
        }
    }
}

}  // namespace
}  // namespace vorlane::unpack
