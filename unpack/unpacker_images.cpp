// The disks and file systems of the recursion: partitions read here, each a
// member; file systems in this process when no worker can be had.
#include <sys/stat.h>

#include <cerrno>

#include "scan/file_read.h"
#include "scan/flash_stream.h"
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
            SpanSource data(fd, begin + p.begin, p.length, work_.counted(fd));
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

void Unpacker::placedMember(int fd, std::uint64_t base, const std::vector<Place>& places, const std::string& name,
                            unsigned depth) {
    // What it holds is looked into as any member's is, when its first
    // bytes say it is packed: then it is read whole.
    std::vector<unsigned char> head;
    PlacesSource first(fd, base, places, work_.counted(fd));
    first.stopWhen(work_.cancel);
    std::uint64_t size = 0;
    for (const Place& p : places) size += p.length;
    head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, kSniffBytes)));
    const ssize_t got = first.readAt(0, head.data(), head.size());
    chain_.push_back(name);
    if (got < 0) {
        failed(first.failure());
    } else if (!sniff(head.data(), static_cast<std::size_t>(got)).empty()) {
        chain_.pop_back();
        PlacesSource data(fd, base, places, work_.counted(fd));
        data.stopWhen(work_.cancel);
        member(data, name, depth, Role::Member);
        return;
    } else {
        // Its pieces are the image's bytes, which the scan has seen: an
        // occurrence not among them spans a place where two pieces join.
        // The bytes count toward the unpack limit all the same.
        const std::uint64_t before = work_.unpacked.fetch_add(size, std::memory_order_relaxed);
        std::uint64_t joint = 0;
        for (std::size_t i = 0; i + 1 < places.size() && !stopped(); ++i) {
            joint += places[i].length;
            unsigned char window[14];
            const std::uint64_t from = joint >= 7 ? joint - 7 : 0;
            const ssize_t n = first.readAt(from, window, static_cast<std::size_t>(std::min<std::uint64_t>(14, size - from)));
            if (n < 0) {
                failed(first.failure());
                break;
            }
            FlashStream stream(from);
            if (stream.feed(window, static_cast<std::size_t>(n))) {
                detected(stream.offset(), chain_.size());
                break;
            }
        }
        if (!detection_ && before + size > work_.count.limit) failed(ScanFailure::UnpackLimitReached);
    }
    chain_.pop_back();
}

bool Unpacker::imageHere(Source& source, const Format& format, unsigned depth) {
    int fd = -1;
    std::uint64_t begin = 0, length = 0;
    if (!placeOf(source, fd, begin, length)) {
        failed(ScanFailure::ReadError);
        return true;
    }
    SpanSource input(fd, begin, length, work_.counted(fd));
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
