#include "scan/scan_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "scan/matcher.h"

namespace vorlane {
namespace {

constexpr std::size_t kCarry = FlashPatternLength - 1;
// The read destination starts this far into the buffer, so it stays 64-byte
// aligned while the carried bytes sit just before it.
constexpr std::size_t kHeadroom = 64;
static_assert(kHeadroom >= kCarry);

ScanResult failed(ScanFailure why) { return {ScanVerdict::ScanFailed, 0, why}; }

class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};

// Opens `name` for reading only when it is a regular file. Anything else is
// refused before it is opened, so a device or FIFO is never touched; the
// check is repeated on the open descriptor in case the name changed between.
int openRegularFile(const std::string& name, ScanFailure& why) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
        why = failureFromErrno(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        why = ScanFailure::NotAFile;
        return -1;
    }
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        why = failureFromErrno(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = ScanFailure::NotAFile;
        return -1;
    }
    return fd;
}

}  // namespace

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
        default:
            return ScanFailure::ReadError;
    }
}

std::string_view failureReason(ScanFailure failure) {
    switch (failure) {
        case ScanFailure::NoFileChosen: return "No File Chosen.";
        case ScanFailure::FileNotFound: return "File Not Found.";
        case ScanFailure::NotAFile: return "Not a File.";
        case ScanFailure::AccessDenied: return "Access Denied.";
        case ScanFailure::ReadError: return "Read Error.";
        case ScanFailure::None: break;
    }
    return "";
}

ScanResult ScanFile(const std::string& fileName, std::size_t readSize) {
    if (fileName.empty()) return failed(ScanFailure::NoFileChosen);
    // A path cannot hold a zero byte; the system would stop the name there
    // and open a different file from the one named.
    if (fileName.find('\0') != std::string::npos) return failed(ScanFailure::FileNotFound);
    if (readSize == 0) readSize = 1;

    ScanFailure why = ScanFailure::None;
    const FileHandle file(openRegularFile(fileName, why));
    if (file.get() < 0) return failed(why);
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif

    // Round the read size up to whole cache lines and keep the buffer aligned.
    const std::size_t readBytes = (readSize + kHeadroom - 1) / kHeadroom * kHeadroom;
    std::unique_ptr<unsigned char, FreeDeleter> buffer(
        static_cast<unsigned char*>(std::aligned_alloc(kHeadroom, kHeadroom + readBytes)));
    if (!buffer) throw std::bad_alloc();
    unsigned char* const dest = buffer.get() + kHeadroom;

    // Byte position in the file of the next read.
    std::uint64_t ReadPosition = 0;
    std::size_t carried = 0;  // bytes kept from the previous read, just before dest
    for (;;) {
        const ssize_t got = ::read(file.get(), dest, readSize);
        if (got < 0) {
            if (errno == EINTR) continue;
            return failed(ScanFailure::ReadError);
        }
        if (got == 0) return {ScanVerdict::NoSuspiciousCode, 0, ScanFailure::None};

        const unsigned char* window = dest - carried;
        const std::size_t windowSize = carried + static_cast<std::size_t>(got);
        const std::size_t hit = findFlash(window, windowSize);
        if (hit != NotFound) {
            return {ScanVerdict::FlashAccessDetected, ReadPosition - carried + hit,
                    ScanFailure::None};
        }
        ReadPosition += static_cast<std::uint64_t>(got);
        const std::size_t keep = windowSize < kCarry ? windowSize : kCarry;
        std::memmove(dest - keep, window + windowSize - keep, keep);
        carried = keep;
    }
}

}  // namespace vorlane
