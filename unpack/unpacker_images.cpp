// The disks and file systems of the recursion: partitions read here, each a
// member; file systems in this process when no worker can be had.
#include <sys/stat.h>

#include <cerrno>

#include "scan/file_read.h"
#include "unpack/images/image_entries.h"
#include "unpack/images/partitions.h"
#include "unpack/images/span_source.h"
#include "unpack/unpacker.h"

namespace vorlane::unpack {
namespace {

// Where the bytes of `source` lie in a file: the whole of the file behind
// it, or a span of one. Formats that seek are always handed one of these.
bool placeOf(const Source& source, int& fd, std::uint64_t& begin, std::uint64_t& length) {
    if (source.fileSpan(fd, begin, length)) return true;
    fd = source.descriptor();
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    begin = 0;
    length = static_cast<std::uint64_t>(st.st_size);
    return true;
}

}  // namespace

bool Unpacker::partitions(Source& source, Kind kind, unsigned depth) {
    int fd = -1;
    std::uint64_t begin = 0, length = 0;
    if (!placeOf(source, fd, begin, length)) {
        failed(ScanFailure::ReadError);
        return true;
    }
    int readError = 0;
    const ReadAt read = [&](std::uint64_t at, std::size_t n, unsigned char* into) -> long {
        if (at >= length) return 0;
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, length - at));
        const ssize_t got = readFully(fd, into, n, begin + at);
        if (got < 0) readError = errno;
        return got;
    };
    std::vector<Partition> parts;
    switch (kind == Kind::Gpt ? readGpt(length, read, parts) : readMbr(length, read, parts)) {
        case TableRead::Read: break;
        case TableRead::NotOne: return false;
        case TableRead::Damaged: failed(ScanFailure::DamagedArchive); return true;
        case TableRead::Failed: failed(readFailure(readError)); return true;
    }
    for (const Partition& p : parts) {
        if (stopped()) break;
        if (!p.damaged) {
            SpanSource data(fd, begin + p.begin, p.length, diskCount(fd));
            data.stopWhen(work_.cancel);
            member(data, p.name, depth, Role::Verbatim);
        }
        if (p.damaged || p.cut) {
            chain_.push_back(p.name);
            failed(ScanFailure::DamagedArchive);
            chain_.pop_back();
        }
    }
    return true;
}

bool Unpacker::imageHere(Source& source, const Format& format, unsigned depth) {
    int fd = -1;
    std::uint64_t begin = 0, length = 0;
    if (!placeOf(source, fd, begin, length)) {
        failed(ScanFailure::ReadError);
        return true;
    }
    SpanSource input(fd, begin, length, diskCount(fd));
    input.stopWhen(work_.cancel);
    ImageOpened opened = ImageOpened::Failed;
    ScanFailure why = ScanFailure::None;
    const std::unique_ptr<ImageEntries> entries = openImage(format.kind, input, length, opened, why);
    if (!entries) {
        if (opened == ImageOpened::NotRecognized) return false;
        failed(why);
        return true;
    }
    while (!stopped()) {
        switch (entries->next(why)) {
            case ImageEntries::Next::End: return true;
            case ImageEntries::Next::Failed: failed(why); break;
            case ImageEntries::Next::Fatal: failed(why); return true;
            case ImageEntries::Next::Entry:
                if (entries->encrypted()) {
                    chain_.push_back(entries->name());
                    failed(ScanFailure::PasswordProtected);
                    chain_.pop_back();
                    break;
                }
                member(entries->data(), entries->name(), depth, Role::Member);
                break;
        }
    }
    return true;
}

}  // namespace vorlane::unpack
