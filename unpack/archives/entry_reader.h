// What every reader of an archive gives, one entry at a time, whatever the
// format and wherever it is read: tar, ar, ARJ, zip and 7z read here, and
// libarchive's readers, in this process or in a worker. The recursion over
// members reads them all through this, and decides what each answer means
// for the verdict.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scan/scan_file.h"
#include "unpack/core/budget.h"
#include "unpack/core/place.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

// Tells a task that reads one entry on a helper thread that an earlier
// entry of its archive decided the verdict, so it can stop.
struct Cancel {
    const std::atomic<std::size_t>* decidedAt = nullptr;
    std::size_t index = 0;
    const Cancel* outer = nullptr;  // the task this one runs inside
    bool cancelled() const;
};

class EntryReader {
public:
    virtual ~EntryReader() = default;

    enum class Next {
        Entry,       // name(), data(), verbatim() and encrypted() tell of it
        Skipped,     // a damaged header was passed over, the reason in `why`: the archive reads on
        Failed,      // an entry cannot be read, the reason in `why`, named by name() when its header
                     // was read; others may follow
        Fatal,       // the archive can be read no further, the reason in `why`
        End,
        NotOne,      // the bytes are no archive of this kind
        Declined,    // an archive this reader does not take: libarchive's reader of its format may
        Incomplete,  // it holds more than is looked at: what was found is read, but not all is seen
        Apart,       // the next entries may be read on several threads at once, by readApart()
    };
    // The next entry with data; entries without (folders, links) are passed.
    virtual Next next(ScanFailure& why) = 0;
    virtual const std::string& name() const = 0;
    virtual Source& data() = 0;
    // The entry's bytes are the archive's own, stored as they are: already
    // counted against the unpack limit.
    virtual bool verbatim() const { return false; }
    // No password is ever asked for or tried.
    virtual bool encrypted() const { return false; }
    // Nothing read yet proves the bytes an archive: for one found by a
    // signature alone, a failure to decode means they are none.
    virtual bool unproven() const { return false; }
    // The entry's bytes lie as they are in the file `fd`, at `places` of
    // the image that starts at `base` in it, and the scan has read them
    // already (a file system's files): null when they come as bytes.
    virtual const std::vector<Place>* places(int& fd, std::uint64_t& base) const {
        (void)fd;
        (void)base;
        return nullptr;
    }
    // Where the archive lies in its file, once read, when the reader can tell.
    virtual bool extent(std::uint64_t& begin, std::uint64_t& end) const {
        (void)begin;
        (void)end;
        return false;
    }

    // One entry read apart, on whichever thread: the reader that gives it,
    // its decoders charged to the memory of the task that reads it, which
    // outlives it.
    using OpenEntry = std::function<std::unique_ptr<EntryReader>(MemoryChain& memory)>;
    using ReadEntry = std::function<std::optional<ScanResult>(const std::string& name, const Cancel& cancel,
                                                              const OpenEntry& open)>;
    // After Apart: reads the entries with `read`, in tasks that run inside
    // `outer`; the first detection in archive order, else the first failure.
    virtual std::optional<ScanResult> readApart(const Cancel* outer, const ReadEntry& read) {
        (void)outer;
        (void)read;
        return std::nullopt;
    }
};

inline bool Cancel::cancelled() const {
    for (const Cancel* c = this; c != nullptr; c = c->outer) {
        if (c->decidedAt->load(std::memory_order_relaxed) < c->index) return true;
    }
    return false;
}

}  // namespace vorlane::unpack
