// A decoder that says its last block was the last must be right: the first
// bytes of a member are then looked at without reading on, and a wrong word
// would hide what follows from the sniff.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <archive.h>

#include "unpack/core/budget.h"
#include "unpack/core/cursor.h"
#include "unpack/core/formats.h"
#include "unpack/codecs/inflate_source.h"
#include "unpack/core/source.h"
#include "unpack/core/spool.h"
#include "packers.h"
#include "pieces.h"
#include "test_files.h"

namespace vorlane::unpack {
namespace {

using vorlane::testing::Pieces;

std::string deflated(const std::string& data, int windowBits) {
    std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string sample(std::size_t size) {
    std::string s;
    for (std::uint32_t x = 3; s.size() < size; x = x * 1103515245 + 12345) s += "abcdefgh"[(x >> 16) % 8];
    return s;
}

TEST(InflateSource, SaysItIsDrainedOnlyBeforeTheEnd) {
    const std::string small = sample(3000), large = sample(120000);
    struct Row {
        const char* label;
        std::string packed;
        InflateSource::Framing framing;
        std::string expected;
        bool drainedAtLastBlock;  // a raw stream handed over whole knows; a gzip stream may go on
    };
    const std::vector<Row> rows = {
        {"raw, one small block", deflated(small, -MAX_WBITS), InflateSource::Framing::Raw, small, true},
        {"raw, many blocks", deflated(large, -MAX_WBITS), InflateSource::Framing::Raw, large, true},
        {"gzip, one member", deflated(small, MAX_WBITS + 16), InflateSource::Framing::Gzip, small, false},
        {"gzip, two members", deflated(small, MAX_WBITS + 16) + deflated(large, MAX_WBITS + 16),
         InflateSource::Framing::Gzip, small + large, false},
    };
    for (const Row& row : rows) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
            Pieces input(row.packed, piece);
            InflateSource inflate(input, row.framing);
            std::string out;
            bool drainedBefore = false;
            for (;;) {
                const unsigned char* block = nullptr;
                const ssize_t got = inflate.read(&block);
                ASSERT_GE(got, 0) << row.label << ", pieces of " << piece;
                if (got == 0) break;
                ASSERT_FALSE(drainedBefore) << row.label << ", pieces of " << piece << ": bytes came after it said drained";
                out.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(got));
                drainedBefore = inflate.drained();
            }
            EXPECT_EQ(out, row.expected) << row.label << ", pieces of " << piece;
            if (row.drainedAtLastBlock && piece >= row.packed.size()) {
                EXPECT_TRUE(drainedBefore) << row.label << ", pieces of " << piece;
            }
        }
    }
}

// A gzip member's header, read here, is taken or refused as zlib takes or
// refuses it, whatever the pieces it comes in.
TEST(InflateSource, GzipHeadersAsZlibReadsThem) {
    const std::string plain = sample(5000);
    const std::string whole = vorlane::testing::gzip(plain, "boot.bin", true);
    const auto changed = [&](std::size_t at, unsigned char to) {
        std::string s = whole;
        s[at] = static_cast<char>(to);
        return s;
    };
    const std::size_t crcAt = whole.find("made for a test") + 16;  // after the comment's zero
    const struct {
        const char* label;
        std::string packed;
    } rows[] = {
        {"every field", whole},
        {"the header's CRC wrong", changed(crcAt, static_cast<unsigned char>(whole[crcAt] ^ 1))},
        {"a flag gzip does not know", changed(3, static_cast<unsigned char>(whole[3] | 0x20))},
        {"a method other than deflate", changed(2, 9)},
        {"not the magic", changed(1, 0x8c)},
        {"cut in the name", whole.substr(0, 14)},
        {"cut in the comment", whole.substr(0, crcAt - 3)},
    };
    for (const auto& row : rows) {
        // zlib, all at once.
        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, MAX_WBITS + 16), Z_OK);
        std::string expected(plain.size() + 1024, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.packed.data()));
        z.avail_in = static_cast<uInt>(row.packed.size());
        z.next_out = reinterpret_cast<Bytef*>(expected.data());
        z.avail_out = static_cast<uInt>(expected.size());
        const bool taken = inflate(&z, Z_FINISH) == Z_STREAM_END;
        expected.resize(z.total_out);
        inflateEnd(&z);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, row.packed.size()}) {
            Pieces input(row.packed, piece);
            InflateSource inflate(input, InflateSource::Framing::Gzip);
            std::string got;
            ssize_t n;
            for (const unsigned char* block = nullptr; (n = inflate.read(&block)) > 0;) {
                got.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(n));
            }
            const std::string where = std::string(row.label) + ", pieces of " + std::to_string(piece);
            EXPECT_EQ(n == 0 && !inflate.damaged(), taken) << where;
            if (taken) {
                EXPECT_EQ(got, expected) << where;
            }
        }
    }
}

// Bytes handed over in pieces, then a failure.
class FailingAfter : public Source {
public:
    FailingAfter(std::string bytes, std::size_t piece) : pieces_(std::move(bytes), piece) {}
    ssize_t read(const unsigned char** block) override {
        const ssize_t got = pieces_.read(block);
        return got > 0 ? got : fail(ScanFailure::ReadError);
    }

private:
    Pieces pieces_;
};

std::string rest(Source& source) {
    std::string out;
    const unsigned char* block = nullptr;
    for (ssize_t n; (n = source.read(&block)) > 0;) out.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(n));
    return out;
}

// Whatever the pieces the bytes come in, the cursor gives them as the
// string itself has them: what lies ahead in one piece, each byte once,
// and what is left after.
TEST(Cursor, GivesTheBytesWhateverThePieces) {
    const std::string bytes = sample(10000);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{512}, std::size_t{4096}, bytes.size()}) {
        Pieces input(bytes, piece);
        Cursor cursor(input);
        std::size_t at = 0;
        const std::string where = "pieces of " + std::to_string(piece);
        for (std::uint32_t x = 7; at < 9000; x = x * 1103515245 + 12345) {
            const std::size_t n = std::size_t{1} << ((x >> 16) % 12);
            switch ((x >> 24) % 4) {
                case 0: {
                    const std::size_t here = cursor.ahead(n);
                    ASSERT_GE(here, std::min(n, bytes.size() - at)) << where;
                    ASSERT_LE(here, bytes.size() - at) << where;
                    ASSERT_EQ(std::string(reinterpret_cast<const char*>(cursor.data()), here), bytes.substr(at, here)) << where;
                    const std::size_t used = here / 2 + 1;
                    cursor.consume(used);
                    at += used;
                    break;
                }
                case 1:
                    ASSERT_EQ(cursor.next(), static_cast<unsigned char>(bytes[at])) << where;
                    ++at;
                    break;
                case 2: {
                    std::string taken(std::min(n, bytes.size() - at), '\0');
                    ASSERT_TRUE(cursor.take(reinterpret_cast<unsigned char*>(taken.data()), taken.size())) << where;
                    ASSERT_EQ(taken, bytes.substr(at, taken.size())) << where;
                    at += taken.size();
                    break;
                }
                default:
                    ASSERT_TRUE(cursor.skip(std::min(n, bytes.size() - at))) << where;
                    at += std::min(n, bytes.size() - at);
                    break;
            }
            ASSERT_EQ(cursor.taken(), at) << where;
        }
        EXPECT_EQ(rest(cursor), bytes.substr(at)) << where;
        EXPECT_EQ(cursor.failure(), ScanFailure::None) << where;
        EXPECT_EQ(cursor.ahead(1), 0u) << where;
        EXPECT_EQ(cursor.next(), -1) << where;
    }
}

// A source that fails: the bytes before its failure are at hand, looked
// ahead at or read as they come, and its failure follows them.
TEST(Cursor, GivesTheBytesBeforeAFailureThenTheFailure) {
    const std::string bytes = sample(1000);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{300}, bytes.size()}) {
        const std::string where = "pieces of " + std::to_string(piece);
        FailingAfter ahead(bytes, piece);
        Cursor looking(ahead);
        ASSERT_EQ(looking.ahead(4000), bytes.size()) << where;
        EXPECT_TRUE(looking.failed()) << where;
        EXPECT_EQ(looking.shortBy(ScanFailure::DamagedArchive), ScanFailure::ReadError) << where;
        unsigned char more[2000];
        EXPECT_FALSE(looking.take(more, sizeof more)) << where;

        FailingAfter passed(bytes, piece);
        Cursor reading(passed);
        EXPECT_EQ(rest(reading), bytes) << where;
        const unsigned char* block = nullptr;
        EXPECT_EQ(reading.read(&block), -1) << where;
        EXPECT_EQ(reading.failure(), ScanFailure::ReadError) << where;
    }
}

// Passing over bytes with a seek, where the source is a file, leaves the
// cursor where reading through them would.
TEST(Cursor, SeeksPastWhatAFileHolds) {
    const std::string bytes = sample(5000);
    testing::TempDir dir;
    const int fd = ::open(dir.write("bytes", bytes).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{4999}, std::uint64_t{5000}, std::uint64_t{6000}}) {
        FileSource file(fd, 7);
        Cursor cursor(file);
        ASSERT_EQ(cursor.ahead(3), 7u);
        EXPECT_EQ(cursor.seekPast(n), n <= bytes.size()) << n;
        EXPECT_EQ(cursor.taken(), std::min<std::uint64_t>(n, bytes.size())) << n;
        EXPECT_EQ(rest(cursor), bytes.substr(static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes.size())))) << n;
    }
    ::close(fd);
}

// A reader that would start a program answers ARCHIVE_WARN: each one the
// unpacker turns on must answer ARCHIVE_OK on this system.
TEST(Formats, EveryLibarchiveReaderTurnsOnWithoutAProgram) {
    for (const Format& format : allFormats()) {
        if (format.enable != nullptr) {
            ::archive* a = archive_read_new();
            EXPECT_EQ(format.enable(a), ARCHIVE_OK) << format.name;
            archive_read_free(a);
        }
    }
}

// A spool held in memory is memory: past the budget, it is out of memory.
TEST(Spool, InMemoryIsChargedToTheBudget) {
    MemoryBudget budget(std::uint64_t{4} << 20);
    {
        MemoryChain chain(budget);
        Spool spool(chain);
        ScanFailure why = ScanFailure::None;
        ASSERT_TRUE(spool.open(why, {}));
        EXPECT_TRUE(spool.inMemory());
        const std::string piece(1 << 20, 'x');
        int written = 0;
        while (written < 16 && spool.write(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), why)) ++written;
        EXPECT_EQ(written, 4);  // as much as the budget holds, and no more
        EXPECT_EQ(why, ScanFailure::OutOfMemory);
    }
    EXPECT_EQ(budget.used(), 0u);
}

// What a refusal means: more than the whole budget with what the caller's
// chain holds is too large; memory that others hold is busy, and only a
// caller that holds nothing waits for it.
TEST(MemoryBudget, GrantsRefusalsAndWaits) {
    MemoryBudget budget(100);
    using Grant = MemoryBudget::Grant;
    EXPECT_EQ(budget.reserve(101, 0, false), Grant::TooLarge);
    EXPECT_EQ(budget.reserve(60, 50, false), Grant::TooLarge);
    EXPECT_EQ(budget.reserve(60, 0, false), Grant::Granted);
    EXPECT_EQ(budget.reserve(50, 10, false), Grant::Busy);  // others hold what is missing
    std::thread waiter([&] { EXPECT_EQ(budget.reserve(50, 0, false), Grant::Granted); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    budget.release(60);
    waiter.join();
    // Alone, nothing else is held: what is missing is the scan's own.
    std::thread alone([&] {
        budget.enterAlone();
        EXPECT_EQ(budget.reserve(100, 0, true), Grant::Granted);
        budget.release(100);
        budget.leaveAlone();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(budget.reserve(10, 0, false), Grant::Busy);  // one waits to run alone: nobody else waits
    budget.release(50);
    alone.join();
    EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace vorlane::unpack
