#include "unpack/core/spool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "unpack/core/source.h"

namespace vorlane::unpack {

namespace {

// A full spool is the disk (or the quota, or the largest file allowed)
// running out, or memory for one held in memory.
ScanFailure fullSpool(int err) {
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) return ScanFailure::NoSpaceLeft;
    return err == ENOMEM ? ScanFailure::OutOfMemory : ScanFailure::ReadError;
}

}  // namespace
namespace {

// O_EXCL: the file can never be given a name later.
int unnamedFileIn(const char* dir) {
    if (dir == nullptr || dir[0] == '\0') return -1;
    int fd;
    do {
        fd = ::open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// What memory a spool in memory takes at a time, charged ahead of its writes.
constexpr std::uint64_t kChargeStep = std::uint64_t{1} << 20;

}  // namespace

Spool::~Spool() {
    if (fd_ >= 0) ::close(fd_);
}

bool Spool::open(ScanFailure& why) { return open(why, {std::getenv("TMPDIR"), "/var/tmp"}); }

bool Spool::open(ScanFailure& why, std::initializer_list<const char*> folders) {
    for (const char* folder : folders) {
        if (fd_ < 0) fd_ = unnamedFileIn(folder);
    }
    if (fd_ < 0) {
        // A memfd is memory: it is charged to the budget as it grows.
        fd_ = ::memfd_create("vorlane-spool", MFD_CLOEXEC);
        inMemory_ = fd_ >= 0;
    }
    if (fd_ < 0) why = ScanFailure::OutOfMemory;
    return fd_ >= 0;
}

bool Spool::write(const unsigned char* data, std::size_t size, ScanFailure& why) {
    if (inMemory_ && size_ + size > memory_.bytes() &&
        !memory_.growTo((size_ + size + kChargeStep - 1) / kChargeStep * kChargeStep)) {
        why = ScanFailure::OutOfMemory;
        return false;
    }
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = ::write(fd_, data + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            why = fullSpool(errno);
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    size_ += size;
    return true;
}

bool Spool::writeAt(const unsigned char* data, std::size_t size, std::uint64_t at, ScanFailure& why) const {
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(at + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            why = fullSpool(errno);
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool spoolAll(Source& bytes, Spool& spool, ScanFailure& why) {
    const unsigned char* block = nullptr;
    for (ssize_t got; (got = bytes.read(&block)) != 0;) {
        if (got < 0) {
            why = bytes.failure();
            return false;
        }
        if (!spool.write(block, static_cast<std::size_t>(got), why)) return false;
    }
    return true;
}

}  // namespace vorlane::unpack
