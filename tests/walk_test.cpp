// The folder walk behind vorlane-scan -r: every thread count, a window as
// small as nothing and a cap of a few open folders give the same results in
// the same order as a plain recursive listing.
#include "cli/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "scan/matcher.h"
#include "test_files.h"

namespace vorlane::cli {
namespace {

namespace fs = std::filesystem;
using vorlane::testing::TempDir;

struct Line {
    std::string path;
    ScanVerdict verdict;
    std::uint64_t offset;
    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << l.path << " " << static_cast<int>(l.verdict) << " @" << l.offset;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The plain truth: a recursive listing sorted by name, regular files only.
void expectedLines(const fs::path& folder, const std::string& shown, std::vector<Line>& out) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const fs::path p = folder / name;
        const std::string path = (fs::path(shown) / name).string();
        const auto status = fs::symlink_status(p);
        if (fs::is_directory(status)) {
            expectedLines(p, path, out);
        } else if (fs::is_regular_file(status)) {
            const std::string data = readAll(p);
            const std::size_t at = findFlashReference(reinterpret_cast<const unsigned char*>(data.data()), data.size());
            out.push_back({path, at == NotFound ? ScanVerdict::NoSuspiciousCode : ScanVerdict::FlashAccessDetected,
                           at == NotFound ? 0 : at});
        }
    }
}

std::vector<Line> walk(const std::vector<std::string>& operands, const WalkOptions& options) {
    std::vector<Line> lines;
    scanAll(operands, options, [&](const std::string& path, const ScanResult& r, const std::string&) {
        lines.push_back({path, r.verdict, r.offset});
    });
    return lines;
}

// A random tree of folders, files with and without the pattern, links and a FIFO.
void makeTree(const fs::path& root, std::mt19937& rng, int depth) {
    fs::create_directories(root);
    const int entries = 3 + static_cast<int>(rng() % 10);
    for (int i = 0; i < entries; ++i) {
        std::string name = std::to_string(rng() % 1000);
        name.insert(0, 1, 'e');
        const fs::path p = root / name;
        if (fs::exists(fs::symlink_status(p))) continue;
        switch (rng() % 6) {
            case 0:
            case 1:
                if (depth > 0) makeTree(p, rng, depth - 1);
                break;
            case 2: fs::create_symlink(root, p); break;
            default: {
                std::string data(rng() % 300, 'x');
                if (rng() % 3 == 0 && data.size() >= 8) data.replace(rng() % (data.size() - 7), 8, "flash7:/");
                std::ofstream(p, std::ios::binary) << data;
            }
        }
    }
}

TEST(Walk, SameLinesInTheSameOrderWhateverTheThreadsWindowAndHandles) {
    TempDir dir;
    std::mt19937 rng(77);
    makeTree(dir.path() / "tree", rng, 5);
    ASSERT_EQ(::mkfifo((dir.path() / "tree" / "fifo").c_str(), 0600), 0);
    const std::string single = dir.write("single.bin", "..flash0:/");
    const std::string tree = (dir.path() / "tree").string();

    std::vector<Line> want;
    expectedLines(tree, tree, want);
    want.insert(want.begin(), {single, ScanVerdict::FlashAccessDetected, 2});
    ASSERT_GT(want.size(), 30u);

    for (unsigned threads : {1u, 2u, 8u, 16u}) {
        for (std::size_t window : {std::size_t{0}, std::size_t{3}, std::size_t{16384}}) {
            for (std::size_t handles : {std::size_t{4}, std::size_t{0}}) {
                WalkOptions options;
                options.recursive = true;
                options.threads = threads;
                options.window = window;
                options.maxOpenFolders = handles;
                options.readSize = 64;
                EXPECT_EQ(walk({single, tree}, options), want)
                    << threads << " threads, window " << window << ", handles " << handles;
            }
        }
    }
}

// Deeper than the open folders allowed, with a second branch at every level:
// folders closed to stay under the cap are reopened from their ancestors.
TEST(Walk, DeepTreeWithFewOpenFolders) {
    TempDir dir;
    const int depth = 300;
    fs::path p = dir.path() / "deep";
    std::string shown = p.string();
    std::vector<Line> want;
    std::vector<Line> tails;
    for (int level = 0; level < depth; ++level) {
        fs::create_directories(p / "b");
        const bool bad = level % 7 == 3;
        std::ofstream(p / "b" / "f", std::ios::binary) << (bad ? "flash1:/" : "clean");
        // "a" sorts first, so each level's "b" comes after the whole deeper part.
        tails.push_back({(fs::path(shown) / "b" / "f").string(), bad ? ScanVerdict::FlashAccessDetected : ScanVerdict::NoSuspiciousCode, 0});
        p /= "a";
        shown = (fs::path(shown) / "a").string();
    }
    fs::create_directories(p);
    std::ofstream(p / "bottom", std::ios::binary) << "xxflash2:/";
    want.push_back({(fs::path(shown) / "bottom").string(), ScanVerdict::FlashAccessDetected, 2});
    want.insert(want.end(), tails.rbegin(), tails.rend());

    for (unsigned threads : {1u, 4u}) {
        WalkOptions options;
        options.recursive = true;
        options.threads = threads;
        options.maxOpenFolders = 4;
        EXPECT_EQ(walk({(dir.path() / "deep").string()}, options), want) << threads << " threads";
    }
}

// A folder dense with folders, with a window far smaller than it: the walk
// must still list its way through, in order, whatever the threads do.
TEST(Walk, SmallWindowBehindAFolderDenseBranch) {
    TempDir dir;
    const fs::path tree = dir.path() / "tree";
    auto numbered = [](const char* prefix, int i) { return std::string(prefix).append(std::to_string(1000 + i)); };
    for (int i = 0; i < 400; ++i) {
        const fs::path sub = tree / "dense" / numbered("d", i);
        fs::create_directories(sub / "inner");
        std::ofstream(sub / "inner" / "f", std::ios::binary) << (i % 37 == 5 ? "flash3:/" : "clean");
    }
    fs::create_directories(tree / "files");
    for (int i = 0; i < 200; ++i) {
        std::ofstream(tree / "files" / numbered("f", i), std::ios::binary) << (i % 50 == 7 ? "flash4:/" : "x");
    }
    std::vector<Line> want;
    expectedLines(tree, tree.string(), want);
    ASSERT_EQ(want.size(), 600u);
    for (unsigned threads : {1u, 2u, 8u, 16u}) {
        for (std::size_t window : {std::size_t{2}, std::size_t{16}}) {
            WalkOptions options;
            options.recursive = true;
            options.threads = threads;
            options.window = window;
            EXPECT_EQ(walk({tree.string()}, options), want) << threads << " threads, window " << window;
        }
    }
}

// Links in the random tree all lead to the folder that holds them: with
// -L each is a loop, never entered, and the lines are those of a walk that
// follows no link. Without -L each is counted as not followed, and the FIFO
// as a special file; the counts are those of std::filesystem's own walk.
TEST(Walk, LinksAndSpecialFilesAreCountedAndLoopsNeverEntered) {
    TempDir dir;
    std::mt19937 rng(91);
    makeTree(dir.path() / "tree", rng, 4);
    ASSERT_EQ(::mkfifo((dir.path() / "tree" / "fifo").c_str(), 0600), 0);
    const std::string tree = (dir.path() / "tree").string();
    std::uint64_t links = 0, special = 0;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        const auto status = e.symlink_status();
        if (fs::is_symlink(status)) ++links;
        else if (!fs::is_directory(status) && !fs::is_regular_file(status)) ++special;
    }
    ASSERT_GT(links, 2u);
    std::vector<Line> want;
    expectedLines(tree, tree, want);
    for (const bool follow : {false, true}) {
        for (unsigned threads : {1u, 8u}) {
            Skipped skipped;
            WalkOptions options;
            options.recursive = true;
            options.threads = threads;
            options.followLinks = follow;
            options.skipped = &skipped;
            EXPECT_EQ(walk({tree}, options), want) << follow << " " << threads;
            EXPECT_EQ(skipped.links.load(), follow ? 0 : links);
            EXPECT_EQ(skipped.loops.load(), follow ? links : 0);
            EXPECT_EQ(skipped.special.load(), special);
        }
    }
}

TEST(Walk, NonRecursiveOperandsInOrder) {
    TempDir dir;
    const std::string a = dir.write("a", "flash0:/"), b = dir.write("b", "clean");
    WalkOptions options;
    options.threads = 4;
    const auto lines = walk({b, a, dir.path().string(), b}, options);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], (Line{a, ScanVerdict::FlashAccessDetected, 0}));
    EXPECT_EQ(lines[2].verdict, ScanVerdict::ScanFailed);  // a folder, without -r
    EXPECT_EQ(lines[3], (Line{b, ScanVerdict::NoSuspiciousCode, 0}));
}

}  // namespace
}  // namespace vorlane::cli
