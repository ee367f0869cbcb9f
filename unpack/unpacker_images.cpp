// The files of a file system whose bytes lie as they are in its image: the
// recursion looks only where their pieces join, unless they are packed.
#include <algorithm>

#include "scan/flash_stream.h"
#include "unpack/images/places_source.h"
#include "unpack/unpacker.h"

namespace vorlane::unpack {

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
        if (!verdict_.detected() && before + size > work_.count.limit) failed(ScanFailure::UnpackLimitReached);
    }
    chain_.pop_back();
}

}  // namespace vorlane::unpack
