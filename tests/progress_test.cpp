// The progress line's parts: the recent rate, and what the line says for a
// run, one file, and a large file among many.
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <cctype>

namespace vorlane::cli {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(RecentRate, FollowsASlowdownWithinItsWindow) {
    // Ten seconds at 500 MiB/s, then five at 50 MiB/s: the average since
    // the start is still over 300 MiB/s, the recent rate is 50.
    RecentRate rate(3.0);
    std::uint64_t count = 0;
    double t = 0;
    for (int i = 0; i < 100; ++i, t += 0.1) rate.sample(t, count += 50 * kMiB);
    EXPECT_NEAR(rate.perSecond() / kMiB, 500, 1);
    for (int i = 0; i < 50; ++i, t += 0.1) rate.sample(t, count += 5 * kMiB);
    EXPECT_NEAR(rate.perSecond() / kMiB, 50, 1);
    EXPECT_GT(static_cast<double>(count) / t / kMiB, 300);
}

TEST(RecentRate, FromTheStartUntilTheWindowIsFull) {
    RecentRate rate(3.0);
    EXPECT_EQ(rate.perSecond(), 0);
    rate.sample(0, 0);
    EXPECT_EQ(rate.perSecond(), 0);
    rate.sample(0.5, 10 * kMiB);
    rate.sample(1.0, 30 * kMiB);
    EXPECT_NEAR(rate.perSecond() / kMiB, 30, 0.01);
}

struct TextCase {
    const char* label;
    std::uint64_t files, detected, failed, bytesRead;
    std::uint64_t singleSize;                      // with a name of "one.bin"
    std::optional<LargeFiles::Oldest> large;
    int width;
    const char* text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

class ProgressText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ProgressText, Says) {
    const TextCase& c = GetParam();
    Counters counters;
    counters.files = c.files;
    counters.detected = c.detected;
    counters.failed = c.failed;
    ProgressLook look;
    look.singleSize = c.singleSize;
    look.singleName = "one.bin";
    EXPECT_EQ(Progress::text(counters, c.bytesRead, 12.5 * kMiB, c.large, look, c.width), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProgressText,
    ::testing::Values(
        TextCase{"counts", 12, 1, 2, 3 * kMiB, 0, std::nullopt, 200,
                 "12 files, 3.0 MiB read, 12.5 MiB/s, 1 detected, 2 failed"},
        TextCase{"one file read", 0, 0, 0, 25 * kMiB, 100 * kMiB, std::nullopt, 200, "one.bin: reading 25%, 12.5 MiB/s"},
        // Read once for its bytes, then again for what is inside.
        TextCase{"one file unpacked", 0, 0, 0, 150 * kMiB, 100 * kMiB, std::nullopt, 200,
                 "one.bin: unpacking 50%, 12.5 MiB/s"},
        TextCase{"large file", 7, 0, 1, 900 * kMiB, 0, LargeFiles::Oldest{"d/big.iso", 400 * kMiB, 100 * kMiB, 2.0},
                 200, "d/big.iso: reading 25%, 12.5 MiB/s; 7 files done, 0 detected, 1 failed"},
        TextCase{"large file, one done", 1, 0, 0, 900 * kMiB, 0,
                 LargeFiles::Oldest{"big\niso", 400 * kMiB, 100 * kMiB, 2.0}, 200,
                 "big\\niso: reading 25%, 12.5 MiB/s; 1 file done, 0 detected, 0 failed"},
        // Not named before it has been read a while: many files just large
        // enough would otherwise flicker past.
        TextCase{"large file, just begun", 7, 0, 1, 900 * kMiB, 0,
                 LargeFiles::Oldest{"d/big.iso", 400 * kMiB, 1 * kMiB, Progress::kLargeFileSeconds / 2}, 200,
                 "7 files, 900.0 MiB read, 12.5 MiB/s, 0 detected, 1 failed"},
        TextCase{"narrow terminal", 12, 1, 2, 3 * kMiB, 0, std::nullopt, 21, "12 files, 3.0 MiB re"}),
    [](const ::testing::TestParamInfo<TextCase>& info) {
        std::string name = info.param.label;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(LargeFiles, CountTheirBytesForTheRunOnceDone) {
    std::atomic<std::uint64_t> run{100};
    LargeFiles large(run);
    LargeFiles::Entry* a = large.add("a", 1000);
    LargeFiles::Entry* b = large.add("b", 2000);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    a->read = 10;
    b->read = 20;
    std::optional<LargeFiles::Oldest> oldest;
    EXPECT_EQ(large.bytesRead(&oldest), 130u);
    ASSERT_TRUE(oldest);
    EXPECT_EQ((std::pair{oldest->name, oldest->read}), (std::pair{std::string("a"), std::uint64_t{10}}));
    large.remove(a);
    EXPECT_EQ(run.load(), 110u);
    EXPECT_EQ(large.bytesRead(&oldest), 130u);
    EXPECT_EQ(oldest->name, "b");
    large.remove(b);
    EXPECT_EQ(large.bytesRead(&oldest), 130u);
    EXPECT_FALSE(oldest);
}

}  // namespace
}  // namespace vorlane::cli
