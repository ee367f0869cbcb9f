// Fuzzes the scan of a file and of what is packed inside it. Any input may
// fail to unpack, but none may crash, leak or hang, and one whose own bytes
// hold the pattern must be a detection at its first occurrence.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "scan/matcher.h"
#include "unpack/deep_scan.h"

namespace {

vorlane::unpack::DeepOptions options() {
    vorlane::unpack::DeepOptions o;
    o.scan.threads = 1;
    o.limits.maxNesting = 6;
    o.limits.maxUnpacked = std::uint64_t{64} << 20;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorlane::unpack::useLocaleForNames();
    vorlane::unpack::setMemoryBudget(std::uint64_t{256} << 20);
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
    return 0;
}
