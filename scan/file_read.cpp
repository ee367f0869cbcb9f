/*
 * Wraps read and pread so that a signal does not end a read early, builds full-length reads from
 * single ones, and sorts errno values into scan failures.
 */
#include "scan/file_read.h"

#include <unistd.h>

#include <cerrno>

namespace vorlane {

ssize_t readOnce(int fd, void* into, std::size_t n, std::uint64_t offset) {
    for (;;) {
        const ssize_t got = offset == kAtCurrentOffset ? ::read(fd, into, n) : ::pread(fd, into, n, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return got;
    }
}

ssize_t readFully(int fd, void* into, std::size_t n, std::uint64_t offset) {
    auto* const bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < n) {
        // The marker is passed on unchanged: adding to it would wrap round to a real offset, 99
        // after 100 bytes.
        const ssize_t got = readOnce(fd, bytes + done, n - done, offset == kAtCurrentOffset ? offset : offset + done);
        // Bytes already placed in the buffer go uncounted when a later read fails.
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

ScanFailure failureFromErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return ScanFailure::FileNotFound;
        case EACCES:
        case EPERM:
            return ScanFailure::AccessDenied;
        case EISDIR:
        case ENXIO:  // a socket, or a device with nothing behind it
        case ENODEV:
            return ScanFailure::NotAFile;
        case ENOMEM:
            return ScanFailure::OutOfMemory;
        case EMFILE:
        case ENFILE:
            return ScanFailure::TooManyOpenFiles;
        default:
            return ScanFailure::ReadError;
    }
}

// Narrower than failureFromErrno: EACCES, for example, is AccessDenied there but a plain ReadError
// here.
ScanFailure readFailure(int err) { return err == ENOMEM ? ScanFailure::OutOfMemory : ScanFailure::ReadError; }

}  // namespace vorlane
