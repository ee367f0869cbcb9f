// Fuzzes the scan of a file and of what is packed inside it. Any input may
// fail to unpack, but none may crash, leak or hang; one whose own bytes
// hold the pattern must be a detection at its first occurrence; where
// libarchive reads the input through without an error, a pattern in any
// member's data or in the decoded stream must never be called safe; the
// verdict is the same on one thread as on two; and an input that is a
// detection is one too a level down, as a member of a tar, a stored member
// of a zip, and the content of a gzip.
#include <archive.h>
#include <archive_entry.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exec/pool.h"
#include "scan/flash_stream.h"
#include "scan/matcher.h"
#include "unpack/core/crc32.h"
#include "unpack/deep_scan.h"
#include "unpack/core/sniff.h"
#include "unpack/sandbox/worker.h"

namespace {

// The decoders' budget for every input, a quarter of the programs'.
vorlane::unpack::MemoryBudget budget(std::uint64_t{256} << 20);

constexpr unsigned kNesting = 6;
constexpr std::uint64_t kUnpacked = std::uint64_t{64} << 20;

vorlane::unpack::DeepOptions options(unsigned threads) {
    // Two threads, so that what runs as tasks runs here too; made once the
    // workers' parent is started, as no thread may be before it.
    static vorlane::exec::Pool pool(2);
    vorlane::unpack::DeepOptions o;
    o.budget = &budget;
    o.scan.pool = &pool;
    o.scan.threads = threads;
    o.limits.maxNesting = kNesting;
    o.limits.maxUnpacked = kUnpacked;
    return o;
}

// The bytes in an unnamed file; -1 when it cannot be made.
int fileOf(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0) return -1;
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = ::write(fd, data + done, size - done);
        if (put <= 0) {
            ::close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(put);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// Each scan starts with workers of its own: a worker reused for many
// inputs grows under AddressSanitizer, whose freed memory is held back,
// until its address-space limit refuses what a fresh one is given.
vorlane::ScanResult scan(const std::uint8_t* data, std::size_t size, const vorlane::unpack::DeepOptions& o,
                         bool* failedToStart = nullptr) {
    const int fd = fileOf(data, size);
    if (fd < 0) {
        if (failedToStart != nullptr) *failedToStart = true;
        return {};
    }
    vorlane::unpack::retireIdleWorkers();
    vorlane::ScanBuffer buffer(64 << 10);
    const vorlane::ScanResult r = vorlane::unpack::deepScanOpenFile(fd, size, buffer, o, "input.bin");
    ::close(fd);
    if (budget.used() != 0) std::abort();  // every decoder gives back what it held
    return r;
}

bool same(const vorlane::ScanResult& a, const vorlane::ScanResult& b) {
    return a.verdict == b.verdict && a.failure == b.failure && a.offset == b.offset && a.member == b.member;
}

// Every way to read the input is a reading of its start: what a member's
// bytes are read as too. (Archives found further in, by an end record or
// behind a program, are looked for in a file's own bytes only.)
bool readOnlyFromItsStart(const std::uint8_t* data, std::size_t size) {
    const int fd = fileOf(data, size);
    if (fd < 0) return false;
    vorlane::unpack::FileSniffer sniffer(size);
    sniffer.observe(data, size, 0);
    std::vector<vorlane::unpack::View> views;
    vorlane::ScanFailure why = vorlane::ScanFailure::None;
    const bool read = sniffer.views(fd, views, why);
    ::close(fd);
    if (!read) return false;
    for (const vorlane::unpack::View& v : views) {
        if (!v.start) return false;
    }
    return true;
}

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A tar of one member holding the input.
std::vector<std::uint8_t> inTar(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> out(512, 0);
    std::memcpy(out.data(), "input.bin", 9);
    std::snprintf(reinterpret_cast<char*>(out.data()) + 100, 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char*>(out.data()) + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    out[156] = '0';
    std::memcpy(out.data() + 257, "ustar\0" "00", 8);
    std::memset(out.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const std::uint8_t c : out) sum += c;
    std::snprintf(reinterpret_cast<char*>(out.data()) + 148, 8, "%06o", sum);
    out.insert(out.end(), data, data + size);
    out.resize(out.size() + (512 - size % 512) % 512 + 1024, 0);
    return out;
}

// A zip of one stored member holding the input.
std::vector<std::uint8_t> inStoredZip(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t crc = vorlane::unpack::crc32Of(0, data, size);
    const auto header = [&](std::vector<std::uint8_t>& out, bool central) {
        put32(out, central ? 0x02014B50 : 0x04034B50);
        if (central) put16(out, 20);
        put16(out, 20);
        put16(out, 0);  // flags
        put16(out, 0);  // stored
        put32(out, 0);  // time and date
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(size));
        put32(out, static_cast<std::uint32_t>(size));
        put16(out, 9);  // name length
        put16(out, 0);  // extra
        if (central) {
            put16(out, 0);  // comment
            put16(out, 0);  // disk
            put16(out, 0);  // internal attributes
            put32(out, 0);  // external attributes
            put32(out, 0);  // the local header's offset
        }
        const char* name = "input.bin";
        out.insert(out.end(), name, name + 9);
    };
    std::vector<std::uint8_t> out;
    header(out, false);
    out.insert(out.end(), data, data + size);
    const std::size_t directoryAt = out.size();
    header(out, true);
    const std::size_t directorySize = out.size() - directoryAt;
    put32(out, 0x06054B50);
    put32(out, 0);  // disks
    put16(out, 1);
    put16(out, 1);
    put32(out, static_cast<std::uint32_t>(directorySize));
    put32(out, static_cast<std::uint32_t>(directoryAt));
    put16(out, 0);
    return out;
}

// A gzip whose deflate stream stores the input in blocks.
std::vector<std::uint8_t> inGzip(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(size - at, 65535);
        out.push_back(at + n == size ? 1 : 0);
        put16(out, static_cast<std::uint32_t>(n));
        put16(out, static_cast<std::uint32_t>(~n & 0xFFFF));
        out.insert(out.end(), data + at, data + at + n);
        at += n;
    } while (at < size);
    put32(out, vorlane::unpack::crc32Of(0, data, size));
    put32(out, static_cast<std::uint32_t>(size));
    return out;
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
    bool unscanned = false;
    const vorlane::ScanResult r = scan(data, size, options(2), &unscanned);
    if (unscanned) return 0;
    const std::size_t stored = vorlane::findFlashReference(data, size);
    if (stored != vorlane::NotFound &&
        (r.verdict != vorlane::ScanVerdict::FlashAccessDetected || r.offset != stored || !r.member.empty())) {
        std::abort();  // the file's own bytes show the pattern: nothing may hide it
    }
    if (r.verdict == vorlane::ScanVerdict::NoSuspiciousCode &&
        (libarchiveShowsThePattern(data, size, false) || libarchiveShowsThePattern(data, size, true))) {
        std::abort();  // an extractor would give the user the pattern
    }
    if (!same(scan(data, size, options(1)), r)) std::abort();  // the verdict must not depend on the threads
    // A level down, what the input is read as is found again: one level
    // more may be followed, and the wrapper's own bytes unpacked.
    if (r.verdict == vorlane::ScanVerdict::FlashAccessDetected && readOnlyFromItsStart(data, size)) {
        vorlane::unpack::DeepOptions deeper = options(2);
        deeper.limits.maxNesting = kNesting + 1;
        deeper.limits.maxUnpacked = kUnpacked + 2 * size;
        for (const auto& wrapped : {inTar(data, size), inStoredZip(data, size), inGzip(data, size)}) {
            if (scan(wrapped.data(), wrapped.size(), deeper).verdict != vorlane::ScanVerdict::FlashAccessDetected) {
                std::abort();  // a member that is the input hides what the input shows
            }
        }
    }
    return 0;
}
