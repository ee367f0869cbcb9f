// Fuzzes the scan of a file and of what is packed inside it. Any input may
// fail to unpack, but none may crash, leak or hang; one whose own bytes
// hold the pattern must be a detection at its first occurrence; and where
// libarchive reads the input through without an error, a pattern in any
// member's data or in the decoded stream must never be called safe.
#include <archive.h>
#include <archive_entry.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "exec/pool.h"
#include "scan/flash_stream.h"
#include "scan/matcher.h"
#include "unpack/deep_scan.h"
#include "unpack/worker.h"

namespace {

// The decoders' budget for every input, a quarter of the programs'.
vorlane::unpack::MemoryBudget budget(std::uint64_t{256} << 20);

vorlane::unpack::DeepOptions options() {
    // Two threads, so that what runs as tasks runs here too; made once the
    // workers' parent is started, as no thread may be before it.
    static vorlane::exec::Pool pool(2);
    vorlane::unpack::DeepOptions o;
    o.budget = &budget;
    o.scan.pool = &pool;
    o.scan.threads = 2;
    o.limits.maxNesting = 6;
    o.limits.maxUnpacked = std::uint64_t{64} << 20;
    return o;
}

// What an extractor would give from the input: with `raw`, the decoded
// stream of each filter; otherwise every member's data. True when the
// pattern is in it and libarchive read it all without an error.
bool libarchiveShowsThePattern(const std::uint8_t* data, std::size_t size, bool raw) {
    constexpr std::uint64_t kMostRead = std::uint64_t{64} << 20;  // as much as the scan may unpack
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_lzip(a);
    archive_read_support_filter_zstd(a);
    archive_read_support_filter_lz4(a);
    archive_read_support_filter_uu(a);
    archive_read_support_filter_rpm(a);
    // Not compress: its damaged streams decode differently in every tool,
    // and the scan decodes them as zcat does.
    if (raw) {
        archive_read_support_format_raw(a);
    } else {
        archive_read_support_format_zip(a);
        archive_read_support_format_7zip(a);
        archive_read_support_format_rar(a);
        archive_read_support_format_rar5(a);
        archive_read_support_format_tar(a);
        archive_read_support_format_cpio(a);
        archive_read_support_format_iso9660(a);
        archive_read_support_format_ar(a);
        archive_read_support_format_cab(a);
        archive_read_support_format_lha(a);
        archive_read_support_format_xar(a);
    }
    bool found = false, clean = archive_read_open_memory(a, data, size) == ARCHIVE_OK;
    // Only what a filter decoded counts as the raw stream: bytes without
    // one are the input itself, checked below.
    if (clean && raw && archive_filter_count(a) < 2) clean = false;
    std::uint64_t read = 0;
    archive_entry* entry = nullptr;
    // As many entries and blocks as the scan could read in its time.
    for (int entries = 0, blocks = 0; clean && !found && read < kMostRead && entries < 4096; ++entries) {
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            clean = false;
            break;
        }
        vorlane::FlashStream stream;
        for (; blocks < (1 << 16); ++blocks) {
            const void* block = nullptr;
            std::size_t n = 0;
            la_int64_t offset = 0;
            const int d = archive_read_data_block(a, &block, &n, &offset);
            if (d == ARCHIVE_EOF) break;
            if (d != ARCHIVE_OK || (read += n) >= kMostRead) {
                clean = false;
                break;
            }
            if (stream.feed(static_cast<const unsigned char*>(block), n)) found = true;
        }
    }
    archive_read_free(a);
    return clean && found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Archives libarchive reads go to workers, as in the programs.
    vorlane::unpack::startWorkerParent();
    vorlane::unpack::useLocaleForNames();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0) return 0;
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = ::write(fd, data + done, size - done);
        if (put <= 0) {
            ::close(fd);
            return 0;
        }
        done += static_cast<std::size_t>(put);
    }
    ::lseek(fd, 0, SEEK_SET);
    vorlane::ScanBuffer buffer(64 << 10);
    const vorlane::ScanResult r = vorlane::unpack::scanOpenFile(fd, size, buffer, options(), "input.bin");
    ::close(fd);
    const std::size_t stored = vorlane::findFlashReference(data, size);
    if (stored != vorlane::NotFound &&
        (r.verdict != vorlane::ScanVerdict::FlashAccessDetected || r.offset != stored || !r.member.empty())) {
        std::abort();  // the file's own bytes show the pattern: nothing may hide it
    }
    if (r.verdict == vorlane::ScanVerdict::NoSuspiciousCode &&
        (libarchiveShowsThePattern(data, size, false) || libarchiveShowsThePattern(data, size, true))) {
        std::abort();  // an extractor would give the user the pattern
    }
    return 0;
}
