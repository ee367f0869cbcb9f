// The search for archives inside a file: each width of the search finds
// what a look at every place finds; fed the
// blocks of a real scan, in one stream or in byte ranges on several
// threads, it finds every signature whatever the blocks split, and keeps
// the first places when there are too many.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "exec/pool.h"
#include "scan/scan_file.h"
#include "unpack/core/embedded.h"

namespace vorlane::unpack {
namespace {

// The last offset looked at whatever its alignment; past it only sector starts are.
constexpr std::uint64_t kReach = EmbeddedFinder::kEveryOffsetTo;

// Signatures as the tools write them, each at the start of its bytes.
const std::vector<std::pair<std::string, Kind>> kPlanted = {
    {std::string("PK\x03\x04\x14\x00", 6), Kind::Zip},
    {std::string("PK\x05\x06\x00\x00", 6), Kind::ZipAtEnd},
    {std::string("7z\xbc\xaf\x27\x1c\x00\x04", 8), Kind::SevenZip},
    {std::string("\xfd" "7zXZ\x00\x00\x04", 8), Kind::Xz},
    {std::string("Rar!\x1a\x07\x00", 7), Kind::Rar},
    {std::string("Rar!\x1a\x07\x01\x00", 8), Kind::Rar},
    {std::string("MSCF\x00\x00\x00\x00", 8), Kind::Cab},
    {std::string("BZh91AY&SY", 10), Kind::Bzip2},
    {std::string("\x28\xb5\x2f\xfd\x24\x00", 6), Kind::Zstd},
    {std::string("\x1f\x8b\x08\x08", 4), Kind::Gzip},
    {std::string("\x25\x70-lh5-", 7), Kind::Lha},
};

// The seed fixes the bytes, so a failure comes back on the next run.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// What a look at every place the search covers finds.
std::vector<EmbeddedFind> everyPlace(const std::string& bytes, std::size_t from, std::size_t to, bool sectorsPast) {
    // The reference is slow and plain on purpose: one call at each place, with no wide steps.
    // `from` and `to` bound where a signature starts, not where it ends, as each call is given all
    // the bytes up to the end.
    std::vector<EmbeddedFind> out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t at = from; at < std::min(to, bytes.size()); ++at) {
        if (!sectorsPast || at <= kReach || at % EmbeddedFinder::kSector == 0) signaturesAt(p + at, bytes.size() - at, at, out);
    }
    // `unique` drops only equal neighbours, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Writes over what is there and never makes `bytes` longer: at 4 bytes from the end, only a
// signature's first 4 are written. `which` wraps round the list, so callers can just count up.
// `at` must not be past the end.
void plant(std::string& bytes, std::size_t at, std::size_t which) {
    const std::string& sig = kPlanted[which % kPlanted.size()].first;
    bytes.replace(at, std::min(sig.size(), bytes.size() - at), sig.substr(0, bytes.size() - at));
}

// Those this processor has.
std::vector<SearchWidth> widths() {
    // Relies on the widths being declared from narrowest to widest, as it compares them.
    std::vector<SearchWidth> out;
    for (const SearchWidth w : {SearchWidth::Narrow, SearchWidth::Avx2, SearchWidth::Avx512}) {
        if (w <= widestSearch()) out.push_back(w);
    }
    return out;
}
// Worked out once, before the tests run, and shared by them.
const std::vector<SearchWidth> kWidths = widths();

TEST(FindSignatures, EveryWidthFindsWhatEveryPlaceHolds) {
    // Says on a lesser processor that the wider searches were not tried, as the test passes there
    // all the same.
    if (widestSearch() != SearchWidth::Avx512) std::printf("only the searches up to %d run here\n", int(widestSearch()));
    for (unsigned trial = 0; trial < 40; ++trial) {
        // Each trial is 37 bytes longer than the last, so the end falls at other places within a
        // wide step.
        std::string bytes = noise(5000 + trial * 37, trial);
        std::mt19937 rng(trial + 100);
        for (std::size_t k = 0; k < 60; ++k) plant(bytes, rng() % bytes.size(), k);
        // Near the ends, where the wide loops hand over to the last places.
        plant(bytes, 0, trial);
        // Nine bytes hold all but the 10-byte bzip2 signature; the four of the next plant cut most
        // of the others short too.
        plant(bytes, bytes.size() - 9, trial + 1);
        plant(bytes, bytes.size() - 4, trial + 2);
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        // The whole, a range that starts and ends off any wide step, and a single place.
        for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, bytes.size()}, {13, bytes.size() - 40}, {100, 101}}) {
            const std::vector<EmbeddedFind> reference = everyPlace(bytes, from, to, false);
            // Some of the 60 plants overwrite others, so only 30 are asked for in a long range.
            // The single place may well hold nothing.
            EXPECT_GE(reference.size(), to - from > 1000 ? 30u : 0u);
            for (const SearchWidth width : kWidths) {
                std::vector<EmbeddedFind> found;
                findSignatures(p, bytes.size(), from, to, width, found);
                // Order is not compared, but doubles are not removed: a place reported twice
                // fails.
                std::sort(found.begin(), found.end());
                EXPECT_EQ(found, reference) << "trial " << trial << ", from " << from << ", width " << int(width);
            }
        }
    }
}

// A file of noise with signatures planted across the seams a scan makes.
class InsideAFile : public ::testing::Test {
protected:
    static constexpr std::size_t kReadSize = 4096;
    static constexpr std::uint64_t kRange = 1 << 20;

    void SetUp() override {
        // Three ranges past the reach, and 1234 bytes more so that the last block is a short one.
        bytes_ = noise(kReach + 3 * kRange + 1234, 7);
        std::size_t which = 0;
        // Across blocks and ranges, every way a signature can be split.
        for (std::uint64_t seam = kReadSize; seam < kReach; seam += kReadSize * 7) {
            // Starts 1 to 9 bytes before the seam. As 9 and 11 share no factor, the distance and
            // the signature pair up differently for 99 seams running.
            plant(bytes_, seam - 1 - which % 9, which);
            ++which;
        }
        for (std::uint64_t seam = kRange; seam < bytes_.size(); seam += kRange) {
            for (std::size_t back = 1; back <= 9; ++back) plant(bytes_, seam - 32 * back + back, which++);
        }
        // The last place looked at at every offset, then sector starts
        // only: those between are not looked at.
        plant(bytes_, kReach, which++);
        for (std::uint64_t at = kReach + 512; at < bytes_.size(); at += 512 * 97) {
            plant(bytes_, at, which++);
            // Must be missing from the result: a search that looked here would give more than the
            // reference.
            plant(bytes_, at + 200, which++);
        }
        // An array, not a pointer to a literal, because mkstemp writes the name it chose into it.
        char name[] = "/tmp/vorlane-embedded-XXXXXX";
        fd_ = ::mkstemp(name);
        ASSERT_GE(fd_, 0);
        ::unlink(name);
        // The whole file goes in one write, and a short one fails the setup.
        ASSERT_EQ(::write(fd_, bytes_.data(), bytes_.size()), static_cast<ssize_t>(bytes_.size()));
    }
    void TearDown() override {
        // Runs even when the setup failed, with `fd_` still -1 if no file was made.
        if (fd_ >= 0) ::close(fd_);
    }

    // Takes the options by value, so the observer set here does not reach the caller's copy, where
    // it would outlive the finder it refers to.
    std::vector<EmbeddedFind> found(ScanOptions options, SearchWidth width) {
        EmbeddedFinder finder;
        finder.useSearch(width);
        options.observer = [&finder](const unsigned char* data, std::size_t n, std::uint64_t offset) { finder.observe(data, n, offset); };
        ScanBuffer buffer(options.readSize);
        // All runs share the descriptor, and the setup's write left its position at the end.
        EXPECT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
        const ScanResult r = ScanOpenFile(fd_, bytes_.size(), buffer, options);
        EXPECT_EQ(r.bytesRead >= bytes_.size(), true);
        std::vector<EmbeddedFind> out;
        std::uint64_t cut = 0;
        EXPECT_TRUE(finder.finish(out, cut));
        // All ones means that no place was dropped for want of room, so the list is complete.
        EXPECT_EQ(cut, ~std::uint64_t{0});
        return out;
    }

    std::string bytes_;
    int fd_ = -1;
};

TEST_F(InsideAFile, EveryBlockingFindsWhatEveryPlaceHolds) {
    const std::vector<EmbeddedFind> reference = everyPlace(bytes_, 0, bytes_.size(), true);
    // Guards against two empty lists agreeing.
    EXPECT_GT(reference.size(), 400u);
    EXPECT_TRUE(std::any_of(reference.begin(), reference.end(), [](const EmbeddedFind& f) { return f.offset == kReach; }));
    EXPECT_FALSE(std::any_of(reference.begin(), reference.end(),
                             [](const EmbeddedFind& f) { return f.offset > kReach && f.offset % 512 != 0; }));
    exec::Pool pool(4);
    struct Row {
        const char* label;
        unsigned threads;
        std::size_t readSize;
        bool shortReads;
    };
    // Blocks of 1000 bytes line up neither with sectors nor with the seams planted at 4096.
    for (const Row& row : {Row{"in one stream", 1, kReadSize, false}, Row{"in one stream, short reads", 1, kReadSize, true},
                           Row{"in ranges on four threads", 4, kReadSize, false},
                           Row{"in ranges, short reads", 4, kReadSize, true}, Row{"in ranges, odd blocks", 4, 1000, false}}) {
        for (const SearchWidth width : kWidths) {
            ScanOptions options;
            options.pool = &pool;
            options.threads = row.threads;
            options.readSize = row.readSize;
            // Zero lets a file this small be read in ranges, and the next line keeps the kind of
            // disk under /tmp from changing that.
            options.parallelFrom = 0;
            options.sequentialOnRotationalDisk = false;
            options.rangeSize = kRange;
            if (row.shortReads) {
                // Depends on the offset alone, so each run splits alike: 4096 asked at 0 gives
                // 4093, and at 4093 gives 4057. Never less than 2 are asked for when more than 5
                // are wanted, so reading always gets on.
                options.readAt = [](int fd, void* into, std::size_t n, std::uint64_t offset) {
                    // Some file systems give less than asked mid-file.
                    const std::size_t take = n > 5 ? n - (offset * 7 + 3) % std::min<std::size_t>(n - 1, 97) : n;
                    return ::pread(fd, into, take, static_cast<off_t>(offset));
                };
            }
            // The reference was made without blocks or threads, so each row must come to the same
            // list.
            EXPECT_EQ(found(options, width), reference) << row.label << ", width " << int(width);
        }
    }
}

TEST(EmbeddedFinder, KeepsTheFirstPlacesWhateverOrderTheyComeIn) {
    const std::size_t many = EmbeddedFinder::kMostKept + 100;
    std::string bytes;
    // Eight bytes each, so place `i` is at 8 * i, and a 4096-byte block holds 512 of them with
    // none split.
    for (std::size_t i = 0; i < many; ++i) bytes += std::string("PK\x05\x06", 4) + "....";
    const std::size_t block = 4096;
    std::vector<std::size_t> order;
    for (std::size_t at = 0; at < bytes.size(); at += block) order.push_back(at);
    for (unsigned seed = 0; seed < 3; ++seed) {
        EmbeddedFinder finder;
        // A finder that kept the first to arrive would pass with blocks in order; shuffled, early
        // places come late and must push out later ones.
        std::shuffle(order.begin(), order.end(), std::mt19937(seed));
        for (const std::size_t at : order) {
            finder.observe(reinterpret_cast<const unsigned char*>(bytes.data()) + at, std::min(block, bytes.size() - at), at);
        }
        std::vector<EmbeddedFind> out;
        std::uint64_t cut = 0;
        ASSERT_TRUE(finder.finish(out, cut));
        ASSERT_EQ(out.size(), EmbeddedFinder::kMostKept);
        EXPECT_EQ(out.front().offset, 0u);
        EXPECT_EQ(out.back().offset, 8 * (EmbeddedFinder::kMostKept - 1));
        // The first place that was dropped, right after the last one kept: up to here the list is
        // complete.
        EXPECT_EQ(cut, 8 * EmbeddedFinder::kMostKept) << "seed " << seed;
    }
}

}  // namespace
}  // namespace vorlane::unpack
