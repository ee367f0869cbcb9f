#include "unpack/deep_scan.h"

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cerrno>
#include <cstring>
#include <new>

#include "exec/pool.h"
#include "exec/threads.h"
#include "scan/file_read.h"
#include "scan/flash_stream.h"
#include "unpack/core/budget.h"
#include "unpack/core/sniff.h"
#include "unpack/core/source.h"
#include "unpack/core/spool.h"
#include "unpack/unpacker.h"

namespace vorlane::unpack {

ScanResult deepScanOpenFile(int fd, std::uint64_t size, ScanBuffer& buffer, const DeepOptions& options,
                        const std::string& name) {
    if (!options.unpack) return ScanOpenFile(fd, size, buffer, options.scan);
    // The stored bytes first; what sniffing needs is kept as they pass.
    FileSniffer sniffer(size);
    ScanOptions scan = options.scan;
    scan.observer = [&sniffer, &also = options.scan.observer](const unsigned char* data, std::size_t n,
                                                              std::uint64_t offset) {
        sniffer.observe(data, n, offset);
        if (also) also(data, n, offset);
    };
    const ScanResult stored = ScanOpenFile(fd, size, buffer, scan);
    if (stored.verdict != ScanVerdict::NoSuspiciousCode) return stored;
    const auto withBytesRead = [&](ScanResult r) {
        r.bytesRead = stored.bytesRead;
        return r;
    };
    try {
        std::vector<View> views;
        ScanFailure why = ScanFailure::None;
        if (!sniffer.views(fd, views, why)) return withBytesRead({ScanVerdict::ScanFailed, 0, why});
        if (views.empty()) return stored;
        Helping helping = options.helping;
        if (helping.pool == nullptr) {
            // Members are shared among the threads the file's own bytes may be.
            const exec::Spread spread = exec::spread(options.scan.pool, options.scan.threads);
            helping.pool = spread.pool;
            helping.threads = spread.threads;
        }
        bool refused = false;
        MemoryBudget& budget = options.budget != nullptr ? *options.budget : defaultBudget();
        const auto unpack = [&](bool alone) {
            FileWork work(options.limits, budget, helping);
            work.alone = alone;
            work.cancel = options.scan.cancel;
            work.diskFd = fd;
            work.diskRead = options.scan.bytesRead;
            Unpacker unpacker(work);
            ScanResult r = unpacker.run(fd, views, sniffer.head(), sniffer.headSize(), name);
            refused = work.memoryRefused.load();
            return r;
        };
        ScanResult inside = unpack(false);
        if (refused && !(options.scan.cancel != nullptr && options.scan.cancel->load())) {
            // A decoder was refused memory that others held: read again with
            // the whole budget, on one thread, as a run of one thread would.
            budget.enterAlone();
            ScanResult again;
            try {
                again = unpack(true);
            } catch (...) {
                budget.leaveAlone();
                throw;
            }
            budget.leaveAlone();
            // A detection stands, whichever reading found it: the one alone
            // may stop sooner, at the unpack limit, say, with what the
            // refused decoder never got to unpack.
            if (again.verdict == ScanVerdict::FlashAccessDetected || inside.verdict != ScanVerdict::FlashAccessDetected) {
                inside = std::move(again);
            }
        }
        return withBytesRead(std::move(inside));
    } catch (const std::bad_alloc&) {
        return withBytesRead({ScanVerdict::ScanFailed, 0, ScanFailure::OutOfMemory});
    }
}

ScanResult deepScanFile(const std::string& fileName, const DeepOptions& options) {
    ScanFailure why = ScanFailure::None;
    std::uint64_t size = 0;
    const int fd = openFileToScan(fileName, size, why);
    if (fd < 0) return {ScanVerdict::ScanFailed, 0, why};
    ScanResult result;
    try {
        ScanBuffer buffer(options.scan.readSize);
        result = deepScanOpenFile(fd, size, buffer, options, fileName);
    } catch (const std::bad_alloc&) {
        result = {ScanVerdict::ScanFailed, 0, ScanFailure::OutOfMemory};
    }
    ::close(fd);
    return result;
}

ScanResult deepScanStream(int fd, ScanBuffer& buffer, const DeepOptions& options, const std::string& name) {
    if (!buffer.ok()) return {ScanVerdict::ScanFailed, 0, ScanFailure::OutOfMemory};
    ScanOptions sequential = options.scan;
    sequential.threads = 1;
    if (!options.unpack) return ScanOpenFile(fd, 0, buffer, sequential);
    MemoryChain chain(options.budget != nullptr ? *options.budget : defaultBudget());
    Spool spool(chain);
    ScanFailure why = ScanFailure::None;
    if (!spool.open(why)) return {ScanVerdict::ScanFailed, 0, why};
    // The stored bytes are matched as they pass, all of them, so that a
    // spool that fills up, or stops at the unpack limit, still gives what
    // was seen.
    FlashStream stream;
    std::uint64_t total = 0, spooled = 0;
    ScanFailure spoolWhy = ScanFailure::None;
    bool pastLimit = false;
    for (;;) {
        if (options.scan.cancel != nullptr && options.scan.cancel->load()) {
            why = ScanFailure::ReadError;
            break;
        }
        const ssize_t got = readOnce(fd, buffer.readArea(), buffer.readSize(), kAtCurrentOffset);
        if (got < 0) {
            why = readFailure(errno);
            break;
        }
        if (got == 0) break;
        const auto n = static_cast<std::uint64_t>(got);
        total += n;
        if (options.scan.bytesRead != nullptr) options.scan.bytesRead->fetch_add(n);
        stream.feed(buffer.readArea(), static_cast<std::size_t>(got));
        if (spoolWhy != ScanFailure::None || pastLimit) continue;
        // No more is spooled than the unpack limit allows.
        const std::uint64_t room = options.limits.maxUnpacked - spooled;
        const auto keep = static_cast<std::size_t>(std::min(n, room));
        pastLimit = keep < n;
        if (keep > 0 && !spool.write(buffer.readArea(), keep, spoolWhy)) continue;
        spooled += keep;
    }
    const auto storedDetection = [&] {
        ScanResult r(ScanVerdict::FlashAccessDetected, stream.offset());
        r.bytesRead = total;
        return r;
    };
    const auto failedWith = [&](ScanFailure reason) {
        ScanResult r = stream.found() ? storedDetection() : ScanResult(ScanVerdict::ScanFailed, 0, reason);
        r.bytesRead = total;
        return r;
    };
    if (why != ScanFailure::None) return failedWith(why);
    if (spoolWhy != ScanFailure::None) return failedWith(spoolWhy);
    // The stored bytes come first: a detection in them past the spool is
    // the file's.
    if (pastLimit && stream.found()) return storedDetection();
    if (::lseek(spool.descriptor(), 0, SEEK_SET) != 0) return failedWith(ScanFailure::ReadError);
    // Read again from the spool, which is not counted as read.
    DeepOptions spooledOptions = options;
    spooledOptions.scan.bytesRead = nullptr;
    ScanResult result = deepScanOpenFile(spool.descriptor(), spooled, buffer, spooledOptions, name);
    // What was not spooled was not looked into: only a detection in what
    // was stands.
    if (pastLimit && result.verdict != ScanVerdict::FlashAccessDetected) {
        const std::uint64_t unpacked = result.bytesUnpacked;
        result = ScanResult(ScanVerdict::ScanFailed, 0, ScanFailure::UnpackLimitReached);
        result.bytesUnpacked = unpacked;
    }
    result.bytesRead = total;
    return result;
}

void useLocaleForNames() {
    const char* chosen = std::setlocale(LC_ALL, "");
    const char* ctype = std::setlocale(LC_CTYPE, nullptr);
    if (chosen == nullptr || ctype == nullptr || std::strcmp(ctype, "C") == 0 || std::strcmp(ctype, "POSIX") == 0) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
}

}  // namespace vorlane::unpack
