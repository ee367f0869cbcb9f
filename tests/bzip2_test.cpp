// bzip2 decoded block by block on several threads, and by the one-thread
// reader, gives what libbz2 gives reading the whole input at once: the
// same bytes, then the same failure, whatever the pieces the input comes
// in, the threads, or the magics that show inside packed data.
#include <gtest/gtest.h>
#include <bzlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pieces.h"
#include "test_files.h"
#include "unpack/codecs/bzip2_bits.h"
#include "unpack/codecs/bzip2_blocks_source.h"
#include "unpack/codecs/bzip2_source.h"
#include "unpack/deep_scan.h"

namespace vorlane::unpack {
namespace {

using vorlane::testing::Pieces;
using vorlane::testing::poolOf;
using vorlane::testing::TempDir;

// The output buffer has room for the input, 1 % of it and 1024 bytes more, above the 1 % and 600
// bytes libbz2 asks for, so data that does not shrink still fits. `level` is the block size in
// units of 100,000 bytes.
std::string bzip2(const std::string& data, int level) {
    std::string out(data.size() + data.size() / 100 + 1024, '\0');
    // Goes in as the room in `out` and comes back as the packed length, which the resize below
    // cuts to.
    auto size = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                       static_cast<unsigned>(data.size()), level, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

// Words of no run: each block holds as many bytes as its level allows.
std::string text(std::size_t size, std::uint32_t seed = 1) {
    static const char* const words[] = {"boot ", "image ", "kernel ", "data ", "table ", "menu ", "save ", "font "};
    // A seeded mt19937 gives the same numbers with every standard library, and the plain remainder
    // keeps it so; a distribution class would not.
    std::mt19937 random(seed);
    std::string s;
    while (s.size() < size) s += words[random() % 8];
    // The last word may be cut, so the size is exact.
    s.resize(size);
    return s;
}

// Random bytes of the values whose bitmap, as a block writes it after its
// header, spells `magic`: so every block holds that magic, at a bit that
// is no block's start.
std::string spelling(std::uint64_t magic, std::size_t size) {
    // A block's bitmap has 16 bits for each group of 16 byte values in use, highest bit first. The
    // block magic 0x314159265359 gives the words 0x3141, 0x5926 and 0x5359; 0x3141 has bits 2, 3,
    // 7, 9 and 15 set, so those are the values taken from group 0. A group with no value in use
    // would be left out of the bitmap, so each word must be other than zero.
    std::vector<unsigned char> values;
    for (unsigned group = 0; group < 3; ++group) {
        const unsigned word = static_cast<unsigned>(magic >> (32 - 16 * group) & 0xFFFF);
        for (unsigned j = 0; j < 16; ++j) {
            if (word & (1u << (15 - j))) values.push_back(static_cast<unsigned char>(16 * group + j));
        }
    }
    // No byte twice in a row: a run would add its length to the bitmap.
    std::mt19937 random(5);
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Draws again while the byte equals the one before it; with fewer than two values this
        // would never end.
        do s[i] = static_cast<char>(values[random() % values.size()]);
        while (i > 0 && s[i] == s[i - 1]);
    }
    return s;
}

// Works on its own copy, so one packed string can serve several rows. An offset past the end
// throws from `at`.
std::string flipped(std::string bytes, std::size_t at) {
    bytes.at(at) ^= 0x08;
    return bytes;
}

// What a reader gave before it stopped, and why it stopped. Both count: bytes that come ahead of a
// failure must match too.
struct Outcome {
    std::string bytes;
    ScanFailure failure = ScanFailure::None;
};

// Reads to the end or the first failure. A negative count is a failure, zero the end; each block
// is copied before the next read, so it need not outlive that.
Outcome readAll(Source& source) {
    Outcome o;
    for (;;) {
        const unsigned char* block = nullptr;
        const ssize_t got = source.read(&block);
        if (got < 0) {
            o.failure = source.failure();
            return o;
        }
        if (got == 0) return o;
        o.bytes.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(got));
    }
}

// What bzip2 -dc gives, from libbz2 alone with the whole input at hand:
// each stream's bytes up to its end or a fault; after a stream, another
// when the next bytes are a header, a failure when the input ends inside
// one, and nothing more for any other bytes.
Outcome libbz2(const std::string& packed) {
    Outcome o;
    std::size_t at = 0;
    // The first stream's header is left to libbz2, which refuses a bad one. The same bytes after a
    // whole stream are only a tail to ignore, so later headers are looked at here first.
    for (bool first = true;; first = false) {
        if (!first) {
            // At most four bytes, and none when the last stream ended with the input.
            const std::string next = packed.substr(at, 4);
            std::size_t same = 0;
            while (same < next.size() && (same < 3 ? next[same] == "BZh"[same] : next[same] >= '1' && next[same] <= '9')) ++same;
            // A byte that does not fit a header, or no byte at all, ends the input without
            // failure: "BZ!" stops at `same` 2 of 3 or more.
            if (same < next.size() || next.empty()) return o;
            // All the bytes there are fit, but there are fewer than four: a tail of "BZ" ends here
            // with `same` 2.
            if (same < 4) {
                o.failure = ScanFailure::DamagedArchive;
                return o;
            }
        }
        bz_stream s{};
        EXPECT_EQ(BZ2_bzDecompressInit(&s, 0, 0), BZ_OK);
        s.next_in = const_cast<char*>(packed.data() + at);
        s.avail_in = static_cast<unsigned>(packed.size() - at);
        std::string out(1 << 20, '\0');
        int r;
        // Goes on while input is left or the last call filled the buffer, since more output may
        // then be waiting. With neither, another call could get no further, and `r` stays BZ_OK.
        do {
            s.next_out = out.data();
            s.avail_out = static_cast<unsigned>(out.size());
            r = BZ2_bzDecompress(&s);
            // Added before `r` is looked at, so what a failing call wrote still counts.
            o.bytes.append(out.data(), out.size() - s.avail_out);
        } while (r == BZ_OK && (s.avail_in > 0 || s.avail_out == 0));
        // What libbz2 left unread begins right after this stream, where the next header would be.
        at = packed.size() - s.avail_in;
        BZ2_bzDecompressEnd(&s);
        // BZ_OK here means the input ran out before the stream's end, which is damage as much as a
        // data error is.
        if (r != BZ_STREAM_END) {
            o.failure = r == BZ_MEM_ERROR ? ScanFailure::OutOfMemory : ScanFailure::DamagedArchive;
            return o;
        }
    }
}

TEST(Bzip2Bits, MarksFoundAtEveryBitWhateverThePieces) {
    std::mt19937 random(3);
    std::vector<unsigned char> data(20000);
    for (auto& b : data) b = static_cast<unsigned char>(random());
    // Magics planted at every shift, near the ends, and overlapping.
    const auto plant = [&](std::uint64_t bit, std::uint64_t magic) {
        // Bits count from the highest of byte 0, as bzip2 packs them. Both values are written, so
        // a later plant wins where two overlap.
        for (unsigned i = 0; i < bzip2::kMagicBits; ++i) {
            const std::uint64_t at = bit + i;
            const auto mask = static_cast<unsigned char>(0x80 >> (at % 8));
            if (magic >> (47 - i) & 1) data[at / 8] |= mask;
            else data[at / 8] &= static_cast<unsigned char>(~mask);
        }
    };
    for (unsigned shift = 0; shift < 8; ++shift) {
        // Shift 3 plants at bit 8 * 1300 + 3 = 10403. The 100 bytes between plants keep these from
        // touching.
        plant(8 * (1000 + 100 * shift) + shift, bzip2::kBlockMagic);
        plant(8 * (5000 + 100 * shift) + shift, bzip2::kEndMagic);
    }
    plant(0, bzip2::kBlockMagic);
    plant(8 * 9000 + 3, bzip2::kEndMagic);
    // The end magic covers bits 72003 to 72050 and this one begins at 72049. The first ends in two
    // zero bits and the second begins with two, so both stay whole.
    plant(8 * 9000 + 3 + 46, bzip2::kBlockMagic);  // they may share two bits
    // Ends on the very last bit, where a search that wants bytes beyond the magic would miss it.
    plant(8 * data.size() - 48, bzip2::kEndMagic);
    std::vector<bzip2::Mark> expected;
    bzip2::findMarksSimple(data.data(), data.size(), 0, expected);
    // Sixteen from the loop and four after it. Without this, searches that all found nothing would
    // agree.
    ASSERT_GE(expected.size(), 20u);
    std::vector<bzip2::Mark> whole;
    bzip2::findMarks(data.data(), data.size(), 0, whole);
    EXPECT_EQ(whole, expected);
    // A magic is six bytes, so pieces of 1, 2 and 5 always split it, and the finder has to carry
    // its bits from one feed to the next.
    for (const std::size_t piece : {1, 2, 5, 7, 8, 13, 4096}) {
        bzip2::MarkFinder finder;
        std::vector<bzip2::Mark> found;
        for (std::size_t at = 0; at < data.size(); at += piece) {
            finder.feed(data.data() + at, std::min(piece, data.size() - at), found);
        }
        EXPECT_EQ(found, expected) << "pieces of " << piece;
    }
}

TEST(Bzip2Bits, BitsCopiedFromAnyBitToAnyBit) {
    std::mt19937 random(4);
    std::vector<unsigned char> source(64);
    for (auto& b : source) b = static_cast<unsigned char>(random());
    const auto bit = [](const std::vector<unsigned char>& v, std::uint64_t i) { return v[i / 8] >> (7 - i % 8) & 1; };
    for (int round = 0; round < 300; ++round) {
        // One writer takes all four parts, so each begins at whatever bit the last one ended on.
        bzip2::BitWriter w;
        std::vector<int> expected;
        for (int part = 0; part < 4; ++part) {
            // At most bit 199 + 299 = 498, within the 512 bits of the source. A count of zero is
            // tried too.
            const std::uint64_t from = random() % 200, count = random() % 300;
            if (random() % 2) {
                w.append(source.data(), from, count);
                for (std::uint64_t i = 0; i < count; ++i) expected.push_back(bit(source, from + i));
            } else {
                const unsigned n = random() % 49;
                // Two draws, as one gives only 32 bits. The mask keeps the low `n`, and gives 0
                // when `n` is 0.
                const std::uint64_t value = (std::uint64_t{random()} << 32 | random()) & ((std::uint64_t{1} << n) - 1);
                w.put(value, n);
                for (unsigned i = 0; i < n; ++i) expected.push_back(static_cast<int>(value >> (n - 1 - i) & 1));
            }
        }
        // A last byte begun counts whole: 13 bits take 2 bytes.
        ASSERT_EQ(w.bytes().size(), (expected.size() + 7) / 8);
        for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(bit(w.bytes(), i), expected[i]) << "bit " << i;
    }
}

TEST(Bzip2Blocks, SameBytesAndFailureAsLibbz2Alone) {
    const std::string two = bzip2(text(150000), 1);
    const std::string many = bzip2(text(4 << 20, 2), 1);
    std::string streams;
    // Levels run 1 to 9, again 1 to 9, then 1 and 2, so the block size changes from stream to
    // stream.
    for (int i = 0; i < 20; ++i) streams += bzip2(text(30000, 10 + i), 1 + i % 9);
    // Some offsets rest on the format. Four bytes of stream header come first, so byte 6 lies in
    // the first block's magic, bytes 4 to 9. A stream ends with a 48-bit magic, a 32-bit CRC and
    // under a byte of padding: the last byte but one is CRC, and cutting 7 bytes leaves only part
    // of that end.
    const struct {
        const char* label;
        std::string packed;
        bool small;  // fed a byte at a time too
    } cases[] = {
        {"one block", bzip2(text(5000), 9), true},
        {"two blocks", two, true},
        {"many blocks", many, false},
        {"an empty stream", bzip2("", 9), true},
        {"streams of every level one after another", streams, false},
        {"a false block magic in every block", bzip2(spelling(bzip2::kBlockMagic, 400000), 1), false},
        {"a false stream end in every block", bzip2(spelling(bzip2::kEndMagic, 400000), 1), false},
        {"long runs: blocks too large to hold", bzip2(std::string(6 << 20, '\0') + text(300000), 9), false},
        {"a flipped bit in a block", flipped(many, many.size() / 2), false},
        {"a flipped bit in the first block's header", flipped(two, 6), true},
        {"a flipped bit in the combined CRC", flipped(two, two.size() - 2), true},
        {"cut in a block", many.substr(0, many.size() / 2), false},
        {"cut in the stream end", two.substr(0, two.size() - 7), true},
        {"only a header", "BZh9", true},
        {"a header of no level", "BZh0" + two.substr(4), true},
        {"bytes after the stream", two + "trailing bytes", true},
        {"a short tail after the stream", two + "BZ", true},
        {"a whole header after the stream, then the end", two + "BZh9", true},
        {"bytes that begin as a header does", two + "BZ!" + two, true},
        {"a second header, cut", two + "BZh", true},
        {"a second header of no level", two + "BZhX" + two.substr(4), true},
        {"a second stream, cut", two + two.substr(0, 100), true},
    };
    // The planted magics must be there, or those rows show nothing.
    for (const auto* c : {&cases[5], &cases[6]}) {
        // Rows 5 and 6 are taken by position, so a row put in ahead of them must move these
        // indices.
        std::vector<bzip2::Mark> marks;
        bzip2::findMarksSimple(reinterpret_cast<const unsigned char*>(c->packed.data()), c->packed.size(), 0, marks);
        // At level 1, 400,000 bytes make at least four blocks, each with its own mark and a
        // planted one, and the stream's end adds one: 9.
        ASSERT_GE(marks.size(), 2 * 4u + 1) << c->label;
    }
    for (const auto& c : cases) {
        // Worked out once for each row; every piece size and thread count is held to it.
        const Outcome expected = libbz2(c.packed);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
            if (piece == 1 && !c.small) continue;
            // Threads 1: the one-thread reader.
            for (const unsigned threads : {1u, 2u, 8u}) {
                // Made anew for each reader, since reading uses it up. Input, budget and chain are
                // declared before the reader, so they are destroyed after it.
                Pieces input(c.packed, piece);
                MemoryBudget budget(std::uint64_t{1} << 30);
                MemoryChain chain(budget);
                std::unique_ptr<Source> reader;
                if (threads == 1) {
                    reader = std::make_unique<Bzip2Source>(input);
                } else {
                    reader = std::make_unique<Bzip2BlocksSource>(input, chain, poolOf(threads), threads);
                }
                const Outcome got = readAll(*reader);
                const std::string where = std::string(c.label) + ", pieces of " + std::to_string(piece) + ", " +
                                          std::to_string(threads) + " threads";
                EXPECT_EQ(got.failure, expected.failure) << where;
                EXPECT_EQ(got.bytes.size(), expected.bytes.size()) << where;
                // Compared as a bool, so a mismatch does not print megabytes of packed text; the
                // sizes above give the first hint.
                EXPECT_TRUE(got.bytes == expected.bytes) << where;
            }
        }
    }
}

// Through the whole scan: the first occurrence, wherever the blocks end,
// at every thread count.
TEST(Bzip2Blocks, VerdictAtEveryThreadCount) {
    TempDir dir;
    // Text of no run fills a level-1 block with 100,000 - 19 bytes.
    constexpr std::size_t kSeam = 100000 - 19;
    const std::string plain = text(1 << 20);
    // The pattern takes the place of 8 bytes with 8 others, so the size and all other offsets stay
    // as they were.
    const auto with = [&](std::size_t at) {
        std::string s = plain;
        s.replace(at, 8, "flash0:/");
        return s;
    };
    // Offsets count unpacked bytes across streams: the second stream's byte 5 is at 1,048,576 + 5.
    // The one at the seam starts at 3 * 99,981 - 4 = 299,939, four bytes on each side.
    const struct {
        const char* label;
        std::string packed;
        ScanVerdict verdict;
        std::uint64_t offset;
    } cases[] = {
        {"at the very start", bzip2(with(0), 1), ScanVerdict::FlashAccessDetected, 0},
        {"across a block seam", bzip2(with(3 * kSeam - 4), 1), ScanVerdict::FlashAccessDetected, 3 * kSeam - 4},
        {"in the last block", bzip2(with(plain.size() - 8), 1), ScanVerdict::FlashAccessDetected, plain.size() - 8},
        {"in a second stream", bzip2(plain, 9) + bzip2(with(5), 1), ScanVerdict::FlashAccessDetected, plain.size() + 5},
        {"clean", bzip2(plain, 1), ScanVerdict::NoSuspiciousCode, 0},
        {"a flipped bit", flipped(bzip2(plain, 1), bzip2(plain, 1).size() / 2), ScanVerdict::ScanFailed, 0},
        {"the pattern, then cut", bzip2(with(10), 1).substr(0, 400000), ScanVerdict::FlashAccessDetected, 10},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("blocks.bz2", c.packed);
        for (const unsigned threads : {1u, 2u, 4u, 16u}) {
            DeepOptions options;
            options.scan.pool = &poolOf(threads);
            options.scan.threads = threads;
            const ScanResult r = deepScanFile(path, options);
            const std::string where = std::string(c.label) + ", " + std::to_string(threads) + " threads";
            // Stops here on a wrong verdict, since the offset and failure checked below depend on
            // it.
            ASSERT_EQ(r.verdict, c.verdict) << where;
            if (c.verdict == ScanVerdict::FlashAccessDetected) {
                EXPECT_EQ(r.offset, c.offset) << where;
            } else if (c.verdict == ScanVerdict::ScanFailed) {
                EXPECT_EQ(r.failure, ScanFailure::DamagedArchive) << where;
            }
        }
    }
}

}  // namespace
}  // namespace vorlane::unpack
