#include "scan/scan_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "scan/file_read.h"

namespace vorlane {
namespace {

constexpr std::size_t kAlignment = 64;  // whole cache lines for the vector loads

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

constexpr int kReadOnlyFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Checks what an open descriptor refers to: a regular file is kept and its
// length given; anything else is closed and refused.
int keepIfRegular(int fd, std::uint64_t& size, ScanFailure& why) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = S_ISREG(st.st_mode) ? failureFromErrno(errno) : ScanFailure::NotAFile;
        ::close(fd);
        return -1;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

// Opens `name` for reading only when it is a regular file. Anything else is
// refused before it is opened, so a device or FIFO is never touched; the
// check is repeated on the open descriptor in case the name changed between.
int openRegularFile(const std::string& name, std::uint64_t& size, ScanFailure& why) {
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
        fd = ::open(name.c_str(), kReadOnlyFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        why = failureFromErrno(errno);
        return -1;
    }
    return keepIfRegular(fd, size, why);
}

}  // namespace

int openFileToScan(const std::string& fileName, std::uint64_t& size, ScanFailure& why) {
    if (fileName.empty()) {
        why = ScanFailure::NoFileChosen;
        return -1;
    }
    // A path cannot hold a zero byte; the system would stop the name there
    // and open a different file from the one named.
    if (fileName.find('\0') != std::string::npos) {
        why = ScanFailure::FileNotFound;
        return -1;
    }
    return openRegularFile(fileName, size, why);
}

std::string_view failureReason(ScanFailure failure) {
    switch (failure) {
        case ScanFailure::NoFileChosen: return "No File Chosen.";
        case ScanFailure::FileNotFound: return "File Not Found.";
        case ScanFailure::NotAFile: return "Not a File.";
        case ScanFailure::AccessDenied: return "Access Denied.";
        case ScanFailure::ReadError: return "Read Error.";
        case ScanFailure::OutOfMemory: return "Out of Memory.";
        case ScanFailure::TooManyOpenFiles: return "Too Many Open Files.";
        case ScanFailure::PasswordProtected: return "Password Protected.";
        case ScanFailure::DamagedArchive: return "Damaged Archive.";
        case ScanFailure::UnsupportedArchive: return "Unsupported Archive.";
        case ScanFailure::NestedTooDeep: return "Archive Nested Too Deep.";
        case ScanFailure::UnpackLimitReached: return "Unpack Limit Reached.";
        case ScanFailure::NoSpaceLeft: return "No Space Left.";
        case ScanFailure::None: break;
    }
    return "";
}

ScanBuffer::ScanBuffer(std::size_t readSize) {
    if (readSize == 0) readSize = 1;
    // Whole cache lines, and no wrap-around for absurd sizes.
    if (readSize > (static_cast<std::size_t>(-1) >> 2)) return;
    const std::size_t readBytes = (readSize + kAlignment - 1) / kAlignment * kAlignment;
    base_ = static_cast<unsigned char*>(std::aligned_alloc(kAlignment, readBytes));
    if (base_ != nullptr) readSize_ = readSize;
}

ScanBuffer::~ScanBuffer() { std::free(base_); }

int openRegularFileAt(int dirFd, const char* name, std::uint64_t& size, ScanFailure& why) {
    int fd;
    do {
        fd = ::openat(dirFd, name, kReadOnlyFlags | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // With O_NOFOLLOW, ELOOP means the entry is a link.
        why = errno == ELOOP ? ScanFailure::NotAFile : failureFromErrno(errno);
        return -1;
    }
    return keepIfRegular(fd, size, why);
}

namespace {

// Opens the named file; `scan` then reads it, and it is closed afterwards.
template <typename Scan>
ScanResult withOpenFile(const std::string& fileName, Scan scan) {
    ScanFailure why = ScanFailure::None;
    std::uint64_t size = 0;
    const FileHandle file(openFileToScan(fileName, size, why));
    if (file.get() < 0) return failed(why);
    try {
        return scan(file.get(), size);
    } catch (const std::bad_alloc&) {
        return failed(ScanFailure::OutOfMemory);
    }
}

}  // namespace

ScanResult ScanFile(const std::string& fileName, ScanBuffer& buffer) {
    return withOpenFile(fileName, [&](int fd, std::uint64_t size) { return ScanOpenFile(fd, size, buffer); });
}

ScanResult ScanFile(const std::string& fileName, const ScanOptions& options) {
    return withOpenFile(fileName, [&](int fd, std::uint64_t size) {
        ScanBuffer buffer(options.readSize);
        return ScanOpenFile(fd, size, buffer, options);
    });
}

ScanResult ScanFile(const std::string& fileName, std::size_t readSize) {
    ScanOptions options;
    options.readSize = readSize;
    return ScanFile(fileName, options);
}

}  // namespace vorlane
