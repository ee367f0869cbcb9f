// Members read on several threads give what one thread gives: the first
// detection in archive order, else the first failure, whatever the timing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"
#include "unpack/deep_scan.h"
#include "unpack/codecs/lzma2_blocks_source.h"
#include "exec/pool.h"

namespace vorlane::unpack {
namespace {

using vorlane::testing::poolOf;
using vorlane::testing::TempDir;

struct Member {
    std::string name;
    std::string data;
    bool encrypted = false;
    // Bytes of extra field in the local header only, which the directory
    // does not tell of.
    std::size_t localExtra = 0;
};

// Text that deflate packs, so the pattern never shows in the zip itself.
std::string text(std::size_t size, std::size_t patternAt = std::string::npos) {
    std::string s;
    while (s.size() < size) s += "boot code and data ";
    s.resize(size);
    if (patternAt != std::string::npos) s.replace(patternAt, 8, "flash0:/");
    return s;
}

// Digits that deflate packs to about 40%: a member too large to share a
// run with the one before it.
std::string digits(std::size_t size) {
    std::string s;
    for (std::uint32_t x = 7; s.size() < size; x = x * 1103515245 + 12345) s += static_cast<char>('0' + (x >> 16) % 10);
    return s;
}

void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8 & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A zip of deflated members; a member marked encrypted carries the flag,
// which is all a reader without the password has to go on.
std::string writeZip(const TempDir& dir, const std::string& name, const std::vector<Member>& members) {
    std::string body, directory;
    for (const Member& m : members) {
        std::string packed(compressBound(static_cast<uLong>(m.data.size())) + 16, '\0');
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.data.data()));
        z.avail_in = static_cast<uInt>(m.data.size());
        z.next_out = reinterpret_cast<Bytef*>(packed.data());
        z.avail_out = static_cast<uInt>(packed.size());
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        packed.resize(z.total_out);
        deflateEnd(&z);
        const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()),
                                                          static_cast<uInt>(m.data.size())));
        const unsigned flags = m.encrypted ? 1 : 0;
        const auto offset = static_cast<std::uint32_t>(body.size());
        auto header = [&](std::string& out, bool central) {
            put32(out, central ? 0x02014B50 : 0x04034B50);
            if (central) put16(out, 20);
            put16(out, 20);
            put16(out, flags);
            put16(out, 8);
            put32(out, 0);  // time and date
            put32(out, crc);
            put32(out, static_cast<std::uint32_t>(packed.size()));
            put32(out, static_cast<std::uint32_t>(m.data.size()));
            put16(out, static_cast<unsigned>(m.name.size()));
            put16(out, central ? 0 : static_cast<unsigned>(m.localExtra));
            if (central) {
                put32(out, 0);  // comment length, disk
                put16(out, 0);
                put32(out, 0);
                put32(out, offset);
            }
            out += m.name;
            if (!central && m.localExtra >= 4) {
                put16(out, 0x7777);
                put16(out, static_cast<unsigned>(m.localExtra - 4));
                out.append(m.localExtra - 4, '\0');
            }
        };
        header(body, false);
        body += packed;
        header(directory, true);
    }
    std::string zip = body + directory;
    put32(zip, 0x06054B50);
    put32(zip, 0);
    put16(zip, static_cast<unsigned>(members.size()));
    put16(zip, static_cast<unsigned>(members.size()));
    put32(zip, static_cast<std::uint32_t>(directory.size()));
    put32(zip, static_cast<std::uint32_t>(body.size()));
    put16(zip, 0);
    EXPECT_EQ(zip.find("flash0:/"), std::string::npos) << "the zip shows the pattern as stored";
    return dir.write(name, zip);
}

struct Case {
    const char* label;
    std::vector<Member> members;
    ScanVerdict verdict;
    std::string member;  // of the detection or failure
    std::uint64_t offset;
};

std::vector<Case> cases() {
    std::vector<Member> many;
    for (int i = 0; i < 40; ++i) many.push_back({std::string("m").append(std::to_string(i)), text(20000)});
    auto with = [&](std::vector<std::pair<int, Member>> changes) {
        std::vector<Member> ms = many;
        for (auto& [at, m] : changes) ms[static_cast<std::size_t>(at)] = m;
        return ms;
    };
    return {
        {"clean", many, ScanVerdict::NoSuspiciousCode, "", 0},
        {"one detection late", with({{35, {"late", text(20000, 777)}}}), ScanVerdict::FlashAccessDetected, "late", 777},
        {"the first of several detections",
         with({{30, {"second", text(20000, 5)}}, {12, {"first", text(20000, 900)}}, {38, {"third", text(20000, 1)}}}),
         ScanVerdict::FlashAccessDetected, "first", 900},
        {"a failure before the detection",
         with({{3, {"locked", text(20000, 10), true}}, {20, {"found", text(20000, 40)}}}),
         ScanVerdict::FlashAccessDetected, "found", 40},
        {"a failure after the detection",
         with({{25, {"locked", text(20000, 10), true}}, {20, {"found", text(20000, 40)}}}),
         ScanVerdict::FlashAccessDetected, "found", 40},
        {"the first of two failures", with({{8, {"first-locked", text(20000), true}}, {30, {"later-locked", text(20000), true}}}),
         ScanVerdict::ScanFailed, "first-locked", 0},
        {"local headers longer than the directory tells",
         with({{9, {"long", text(20000), false, 3000}}, {10, {"long-found", text(20000, 321), false, 600}},
               {11, {"digits", digits(8000)}}, {12, {"after", text(20000, 5)}}}),
         ScanVerdict::FlashAccessDetected, "long-found", 321},
    };
}

ScanResult scanWith(const std::string& path, unsigned threads, std::size_t runBytes = 256 << 10) {
    DeepOptions options;
    options.scan.threads = 1;
    options.helping.pool = &poolOf(threads);
    options.helping.threads = threads;
    options.helping.fromMembers = 2;
    options.helping.fromBytes = 0;
    options.helping.runBytes = runBytes;
    return deepScanFile(path, options);
}

// Members are read in runs that share one read: each member alone, a few
// together, and all of them in one.
TEST(ParallelMembers, SameVerdictOnEveryThreadCount) {
    TempDir dir;
    for (const Case& c : cases()) {
        const std::string path = writeZip(dir, "case.zip", c.members);
        for (const std::size_t runBytes : {std::size_t{0}, std::size_t{2000}, std::size_t{256} << 10}) {
            for (const unsigned threads : {1u, 2u, 8u, 16u}) {
                for (int repeat = 0; repeat < 5; ++repeat) {
                    const ScanResult r = scanWith(path, threads, runBytes);
                    const std::string where = std::string(c.label) + ", " + std::to_string(threads) + " threads, runs of " +
                                              std::to_string(runBytes) + " bytes";
                    ASSERT_EQ(r.verdict, c.verdict) << where;
                    if (c.verdict == ScanVerdict::NoSuspiciousCode) continue;
                    ASSERT_EQ(r.member, std::vector<std::string>{c.member}) << where;
                    EXPECT_EQ(r.offset, c.offset) << where;
                }
            }
        }
    }
}

// A pool whose threads are all busy with other work: the owner reads every
// member itself, and the verdict is the same.
TEST(ParallelMembers, BusyPool) {
    TempDir dir;
    const Case c = cases()[2];
    const std::string path = writeZip(dir, "busy.zip", c.members);
    exec::Pool& pool = poolOf(4);
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    exec::TaskGroup others(pool);
    for (int i = 0; i < 3; ++i) {
        others.run([&] {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return release; });
        });
    }
    for (int repeat = 0; repeat < 20; ++repeat) {
        const ScanResult r = scanWith(path, 4);
        ASSERT_EQ(r.verdict, ScanVerdict::FlashAccessDetected);
        ASSERT_EQ(r.member, std::vector<std::string>{"first"});
        EXPECT_EQ(r.offset, 900u);
    }
    {
        const std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    others.wait();
}

// Text that xz packs well, with no occurrence of its own.
std::string xzText(std::size_t n, std::uint32_t seed = 1) {
    std::string data;
    data.reserve(n);
    for (std::uint32_t x = seed; data.size() < n; x = x * 1103515245 + 12345) {
        data += "0123456789abcdefghijklmnopqrstuvwxyz"[(x >> 16) % 36];
    }
    return data;
}

// An xz stream: of blocks of `blockSize` whose headers give their sizes, as
// a multi-threaded xz writes; or, with blockSize 0, of one block that does
// not, as a single-threaded one does.
std::string xz(const std::string& data, std::size_t blockSize, lzma_check check = LZMA_CHECK_CRC64) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (blockSize > 0) {
        lzma_mt mt{};
        mt.threads = 4;
        mt.block_size = blockSize;
        mt.preset = 1;
        mt.check = check;
        EXPECT_EQ(lzma_stream_encoder_mt(&s, &mt), LZMA_OK);
    } else {
        EXPECT_EQ(lzma_easy_encoder(&s, 1, check), LZMA_OK);
    }
    std::string packed(data.size() + (1 << 20), '\0');
    s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    s.avail_in = data.size();
    s.next_out = reinterpret_cast<std::uint8_t*>(packed.data());
    s.avail_out = packed.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    packed.resize(s.total_out);
    lzma_end(&s);
    return packed;
}

std::string withPattern(std::string data, std::size_t at) {
    data.replace(at, 8, "flash0:/");
    return data;
}

std::string flipped(std::string bytes, std::size_t fromEnd) {
    bytes[bytes.size() - fromEnd] ^= 0x10;
    return bytes;
}

// xz streams whose blocks are decoded side by side give, at every thread
// count, what one decoder reading in order gives: the same verdict at the
// same offset, the same failure.
TEST(ThreadedXz, SameResultAsOneDecoder) {
    TempDir dir;
    const std::string text = xzText(3 << 20);
    const std::size_t block = 128 << 10;
    const std::string blocks = xz(text, block);
    const struct {
        const char* label;
        std::string packed;
        ScanVerdict verdict;
        std::uint64_t offset;
    } cases[] = {
        {"in the last block", xz(withPattern(text, text.size() - 100), block), ScanVerdict::FlashAccessDetected,
         text.size() - 100},
        {"across a block seam", xz(withPattern(text, 5 * block - 4), block), ScanVerdict::FlashAccessDetected, 5 * block - 4},
        {"at the very start", xz(withPattern(text, 0), block), ScanVerdict::FlashAccessDetected, 0},
        {"clean, many blocks", blocks, ScanVerdict::NoSuspiciousCode, 0},
        {"a block without sizes after one with", blocks + xz(withPattern(text, 1000), 0), ScanVerdict::FlashAccessDetected,
         text.size() + 1000},
        {"one with sizes after one without", xz(text, 0) + xz(withPattern(text, 7), block),
         ScanVerdict::FlashAccessDetected, text.size() + 7},
        {"no check", xz(withPattern(text, 2 * block), block, LZMA_CHECK_NONE), ScanVerdict::FlashAccessDetected, 2 * block},
        {"SHA-256", xz(withPattern(text, 2 * block), block, LZMA_CHECK_SHA256), ScanVerdict::FlashAccessDetected,
         2 * block},
        {"padding between streams", blocks + std::string(8, '\0') + blocks, ScanVerdict::NoSuspiciousCode, 0},
        {"padding not in fours", blocks + std::string(3, '\0'), ScanVerdict::ScanFailed, 0},
        {"bytes after the stream", blocks + "junk", ScanVerdict::ScanFailed, 0},
        {"a flipped bit in a block", flipped(blocks, blocks.size() / 2), ScanVerdict::ScanFailed, 0},
        {"a flipped bit in the index", flipped(blocks, 20), ScanVerdict::ScanFailed, 0},
        {"a flipped bit in the footer", flipped(blocks, 6), ScanVerdict::ScanFailed, 0},
        {"cut in a block", blocks.substr(0, blocks.size() / 2), ScanVerdict::ScanFailed, 0},
        {"cut in the index", blocks.substr(0, blocks.size() - 14), ScanVerdict::ScanFailed, 0},
        {"the pattern, then cut", xz(withPattern(text, 100), block).substr(0, blocks.size() / 2),
         ScanVerdict::FlashAccessDetected, 100},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("blocks.xz", c.packed);
        for (const unsigned threads : {1u, 2u, 4u, 16u}) {
            DeepOptions options;
            options.scan.pool = &poolOf(threads);
            options.scan.threads = threads;
            const ScanResult r = deepScanFile(path, options);
            const std::string where = std::string(c.label) + ", " + std::to_string(threads) + " threads";
            ASSERT_EQ(r.verdict, c.verdict) << where;
            if (c.verdict == ScanVerdict::FlashAccessDetected) {
                EXPECT_EQ(r.offset, c.offset) << where;
                EXPECT_EQ(r.member, std::vector<std::string>{"blocks"}) << where;
            } else if (c.verdict == ScanVerdict::ScanFailed) {
                EXPECT_EQ(r.failure, ScanFailure::DamagedArchive) << where;
            }
        }
    }
}

// Blocks in flight hold no more than the budget allows: with a small one,
// the stream is decoded all the same.
TEST(ThreadedXz, SmallBudget) {
    TempDir dir;
    const std::string text = xzText(4 << 20, 9);
    const std::string path = dir.write("small.xz", xz(withPattern(text, text.size() - 9), 1 << 20));
    MemoryBudget budget(std::uint64_t{6} << 20);
    DeepOptions options;
    options.budget = &budget;
    options.scan.pool = &poolOf(8);
    const ScanResult r = deepScanFile(path, options);
    ASSERT_EQ(r.verdict, ScanVerdict::FlashAccessDetected);
    EXPECT_EQ(r.offset, text.size() - 9);
    EXPECT_EQ(budget.used(), 0u);
}

// An LZMA2 stream of `runs` runs of `size` zeros, each from a reset of the
// dictionary, as 7-Zip writes one on several threads.
std::string lzma2Runs(std::size_t runs, std::size_t size) {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 0);
    options.dict_size = 1 << 20;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&s, filters), LZMA_OK);
    const std::string zeros(size, '\0');
    std::string run(size / 100 + (1 << 20), '\0');
    s.next_in = reinterpret_cast<const std::uint8_t*>(zeros.data());
    s.avail_in = zeros.size();
    s.next_out = reinterpret_cast<std::uint8_t*>(run.data());
    s.avail_out = run.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    run.resize(s.total_out - 1);  // all but the stream's end
    lzma_end(&s);
    std::string out;
    for (std::size_t i = 0; i < runs; ++i) out += run;
    return out + '\0';
}

// A descriptor of its own for the unnamed file this process holds open in
// `folder`, or -1.
int reopenUnnamedIn(const std::string& folder) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.rfind(folder + "/", 0) == 0) return ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    }
    return -1;
}

// Runs decoded ahead of the reader, through the spool, stop where the unpack
// limit stops the reader: the spool ends there, however long the runs.
TEST(Lzma2Runs, DecodedAheadNoFurtherThanTheUnpackLimit) {
    TempDir dir;
    constexpr std::size_t kRuns = 8, kRun = 16 << 20;
    constexpr std::uint64_t kLimit = 20 << 20;
    const std::string packed = lzma2Runs(kRuns, kRun);
    const std::string path = dir.write("runs", packed);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<Lzma2Block> blocks;
    ASSERT_TRUE(findLzma2Blocks(fd, 0, packed.size(), kRuns * kRun, blocks));
    ASSERT_EQ(blocks.size(), kRuns);
    // The spool goes to a folder of the test's own, where it can be found.
    const std::string spoolFolder = (dir.path() / "spool").string();
    std::filesystem::create_directory(spoolFolder);
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string saved = tmpdir != nullptr ? tmpdir : "";
    ::setenv("TMPDIR", spoolFolder.c_str(), 1);
    // Too small a budget to hold a run whole: each goes through the spool.
    MemoryBudget budget(std::uint64_t{64} << 20);
    MemoryChain chain(budget);
    std::atomic<std::uint64_t> unpacked{0};
    const UnpackCount count{unpacked, kLimit};
    int spool = -1;
    {
        Lzma2BlocksSource source(fd, blocks, 1 << 20, chain, poolOf(4), 4, nullptr, nullptr, &count);
        Scanned scanned(source, count, true, false, [](const void*) { return false; }, nullptr);
        const unsigned char* block = nullptr;
        ssize_t got;
        while ((got = scanned.read(&block)) > 0) {
        }
        EXPECT_EQ(got, -1);
        EXPECT_EQ(scanned.failure(), ScanFailure::UnpackLimitReached);
        spool = reopenUnnamedIn(spoolFolder);
    }
    if (tmpdir != nullptr) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ::close(fd);
    ASSERT_GE(spool, 0) << "no spool in " << spoolFolder;
    struct stat st {};
    ASSERT_EQ(::fstat(spool, &st), 0);
    ::close(spool);
    // What the reader may take, and a piece of the read back beyond it.
    EXPECT_LE(static_cast<std::uint64_t>(st.st_size), kLimit + (1 << 20));
    EXPECT_EQ(budget.used(), 0u);
}

// A member that holds a stream of zeros past the unpack limit, then one with
// the pattern. The first reading, on a budget others hold most of, is
// refused memory for the zeros, and finds the pattern; reading again alone,
// with the whole budget, the zeros reach the limit first. The detection
// stands.
TEST(ReadAgainAlone, ADetectionOfTheFirstReadingStands) {
    TempDir dir;
    std::string zeros(32 << 20, '\0');
    lzma_stream s = LZMA_STREAM_INIT;
    ASSERT_EQ(lzma_easy_encoder(&s, 6, LZMA_CHECK_CRC64), LZMA_OK);  // a dictionary of 8 MiB
    std::string packed(1 << 20, '\0');
    s.next_in = reinterpret_cast<const std::uint8_t*>(zeros.data());
    s.avail_in = zeros.size();
    s.next_out = reinterpret_cast<std::uint8_t*>(packed.data());
    s.avail_out = packed.size();
    ASSERT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    packed.resize(s.total_out);
    lzma_end(&s);
    const std::string path = writeZip(dir, "two.zip", {{"zeros.xz", packed}, {"found.bin", text(20000, 40)}});
    MemoryBudget budget(std::uint64_t{64} << 20);
    // Another file's decoders hold all but 4 MiB, and let go once this one
    // asks to be read alone: the one waiting for memory beside them is
    // refused then.
    MemoryChain others(budget), waiting(budget);
    Reservation held(others);
    ASSERT_TRUE(held.growTo(std::uint64_t{60} << 20));
    bool refusedBeside = false;
    std::thread other([&] {
        Reservation more(waiting);
        refusedBeside = !more.growTo(budget.total());
        held.release();
    });
    DeepOptions options;
    options.budget = &budget;
    options.limits.maxUnpacked = std::uint64_t{8} << 20;
    options.scan.pool = &poolOf(1);
    options.scan.threads = 1;
    const ScanResult r = deepScanFile(path, options);
    budget.setTotal(std::uint64_t{1} << 30);  // lets the other go, whatever happened
    other.join();
    EXPECT_TRUE(refusedBeside) << "the file was never read again alone";
    ASSERT_EQ(r.verdict, ScanVerdict::FlashAccessDetected);
    EXPECT_EQ(r.member, std::vector<std::string>{"found.bin"});
    EXPECT_EQ(r.offset, 40u);
}

}  // namespace
}  // namespace vorlane::unpack
