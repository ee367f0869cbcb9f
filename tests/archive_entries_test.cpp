// libarchive's archives read in the scanner itself, as they are when no
// worker can be had: folders, links and empty files carry no bytes and are
// neither members nor damage; hard links that carry data are read; an ISO
// image cut short of its volume is damaged. The archives are written by
// libarchive's own writers, as bsdtar writes them.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "test_files.h"
#include "unpack/deep_scan.h"
#include "unpack/sandbox/worker.h"

namespace vorlane::unpack {
namespace {

using vorlane::testing::TempDir;

std::string gzipOf(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Entry {
    const char* name;
    unsigned type;
    std::string data;
    const char* link = nullptr;  // a symbolic link's target, or a hard link's
};

// An archive of `entries` in the format `setFormat` writes.
std::string archiveOf(int (*setFormat)(archive*), const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    setFormat(a);
    std::vector<char> out(4 << 20);
    std::size_t used = 0;
    archive_write_open_memory(a, out.data(), out.size(), &used);
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name);
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        if (e.link != nullptr && e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link);
        if (e.link != nullptr && e.type == AE_IFREG) archive_entry_set_hardlink(entry, e.link);
        archive_write_header(a, entry);
        if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(out.data(), used);
}

std::string text(std::size_t size) {
    std::string s;
    while (s.size() < size) s += "boot code and data ";
    s.resize(size);
    return s;
}

// A tree of what carries no bytes beside a gzip file holding `data`, given
// as cpio's newc form gives hard links: the first without its data, the
// last, a hard link, with it.
std::vector<Entry> tree(const std::string& data) {
    return {{"game", AE_IFDIR, ""},
            {"game/empty", AE_IFDIR, ""},
            {"game/null.bin", AE_IFREG, ""},
            {"game/link", AE_IFLNK, "", "boot.gz"},
            {"game/boot.gz", AE_IFREG, ""},
            {"game/again.gz", AE_IFREG, gzipOf(data), "game/boot.gz"}};
}

struct Writer {
    const char* label;
    int (*setFormat)(archive*);
};

class InProcess : public ::testing::TestWithParam<Writer> {};

TEST_P(InProcess, FoldersAndLinksAreNeitherMembersNorDamage) {
    ASSERT_FALSE(workersAvailable());
    TempDir dir;
    DeepOptions options;
    std::string planted = text(200000);
    planted.replace(1000, 8, "flash0:/");
    const std::string clean = archiveOf(GetParam().setFormat, tree(text(200000)));
    const std::string dirty = archiveOf(GetParam().setFormat, tree(planted));
    ASSERT_EQ(dirty.find("flash0:/"), std::string::npos);
    const ScanResult safe = deepScanFile(dir.write("clean", clean), options);
    EXPECT_EQ(safe.verdict, ScanVerdict::NoSuspiciousCode);
    EXPECT_EQ(safe.failure, ScanFailure::None);
    const ScanResult found = deepScanFile(dir.write("dirty", dirty), options);
    EXPECT_EQ(found.verdict, ScanVerdict::FlashAccessDetected);
    EXPECT_EQ(found.offset, 1000u);
    ASSERT_EQ(found.member.size(), 2u);
    EXPECT_EQ(found.member[0], "game/again.gz");
}

INSTANTIATE_TEST_SUITE_P(Writers, InProcess,
                         ::testing::Values(Writer{"cpio_newc", archive_write_set_format_cpio_newc},
                                           Writer{"cpio_odc", archive_write_set_format_cpio},
                                           Writer{"iso9660", archive_write_set_format_iso9660}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(InProcess, AnIsoImageCutShortOfItsVolumeIsDamaged) {
    TempDir dir;
    const std::string whole = archiveOf(archive_write_set_format_iso9660, {{"boot.bin", AE_IFREG, text(200000)}});
    const ScanResult cut = deepScanFile(dir.write("cut.iso", whole.substr(0, whole.size() - (64 << 10))), DeepOptions{});
    EXPECT_EQ(cut.verdict, ScanVerdict::ScanFailed);
    EXPECT_EQ(cut.failure, ScanFailure::DamagedArchive);
    EXPECT_TRUE(cut.member.empty());
}

}  // namespace
}  // namespace vorlane::unpack
