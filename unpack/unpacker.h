// Looking inside one packed file: its members in archive order, and inside
// those that are packed in turn, each member's bytes from the first. The
// first detection anywhere decides; otherwise the first member that could
// not be seen fully makes the file a failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scan/scan_file.h"
#include "unpack/sniff.h"

namespace vorlane::unpack {

class HelpBoard;
class Source;
class ZipWindow;
struct ZipEntry;
struct ZipRun;

struct Limits {
    // Archives inside archives followed this deep; a member of the file's
    // own archive is at depth 1.
    unsigned maxNesting = 16;
    // Bytes unpacked from one file on disk, over all members at all levels.
    std::uint64_t maxUnpacked = std::uint64_t{16} << 30;
};

// Who may help with the members of a large zip: a board where idle
// threads of a walk look for work, or threads of the unpacker's own.
struct Helping {
    HelpBoard* board = nullptr;  // when set, the board's threads help
    unsigned threads = 1;        // otherwise, this many threads in all
    // Zips with fewer members, or fewer packed bytes, are read on one thread.
    std::size_t fromMembers = 16;
    std::uint64_t fromBytes = std::uint64_t{8} << 20;
    // Small members that lie together are read in one piece of at most
    // this many bytes, and taken by one thread.
    std::size_t runBytes = 256 << 10;
};

// What every thread working on one file shares.
struct FileWork {
    explicit FileWork(const Limits& limits, const Helping& helping = Helping{}) : limits(limits), helping(helping) {}
    const Limits& limits;
    const Helping& helping;
    std::atomic<std::uint64_t> unpacked{0};
    std::atomic<bool> limitReached{false};
    const std::atomic<bool>* cancel = nullptr;  // the whole scan is abandoned when set
    // The file on disk, and where reads of it are counted, for a progress
    // report; spools are not counted.
    int diskFd = -1;
    std::atomic<std::uint64_t>* diskRead = nullptr;
    bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
};

// Tells a member task on a helper thread that an earlier member of its
// archive decided the verdict, so it can stop.
struct Cancel {
    const std::atomic<std::size_t>* decidedAt = nullptr;
    std::size_t index = 0;
    const Cancel* outer = nullptr;  // the task this one runs inside
    bool cancelled() const;
};

class Unpacker {
public:
    explicit Unpacker(FileWork& work) : work_(work) {}
    // For one member task on any thread: the chain of the archive it is in.
    Unpacker(FileWork& work, std::vector<std::string> chain, const Cancel* cancel, unsigned reservations)
        : work_(work), chain_(std::move(chain)), cancel_(cancel), reservations_(reservations) {}

    // Looks inside `source`, a file's own bytes that sniffed as `kind`;
    // `head` is their start and `name` the file's name, for a compressed
    // stream's single member. The result has the member chain of the
    // detection or failure, and the bytes unpacked.
    ScanResult run(Source& source, Kind kind, const unsigned char* head, std::size_t headSize,
                   const std::string& name);

private:
    void container(Source& source, Kind kind, const unsigned char* head, std::size_t headSize,
                   const std::string& name, unsigned depth, unsigned filters);
    // A compressed stream decoded here: gzip, xz, lzma, lzip.
    void streamContainer(Source& source, Kind kind, const unsigned char* head, std::size_t headSize,
                         const std::string& name, unsigned depth, unsigned filters);
    void archiveContainer(Source& source, Kind kind, const unsigned char* head, std::size_t headSize,
                          const std::string& name, unsigned depth);
    // A zip this library reads itself; false when it must go to libarchive.
    bool zipContainer(int fd, unsigned depth);
    void zipMembersInParallel(int fd, std::uint64_t size, const std::vector<ZipEntry>& entries,
                              const std::vector<bool>& overlapping, const std::vector<ZipRun>& runs,
                              unsigned depth);
    // `window`, when given, may hold the member's header and data.
    void zipMember(int fd, std::uint64_t size, const ZipEntry& entry, bool overlapping, unsigned depth,
                   const ZipWindow* window);
    // Where reads of `fd` are counted: only the file on disk's.
    std::atomic<std::uint64_t>* diskCount(int fd) const { return fd == work_.diskFd ? work_.diskRead : nullptr; }
    // One member's bytes, and what is inside them when they are packed.
    void member(Source& data, const std::string& name, unsigned depth);

    void detected(std::uint64_t offset, std::size_t chainLength);
    void failed(ScanFailure why);
    // No more members need reading: found, past the limit, or cancelled.
    bool stopped() const { return detection_.has_value() || abandoned(); }
    // No more bytes need reading, not even a member's own.
    bool abandoned() const {
        return work_.limitReached.load(std::memory_order_relaxed) || work_.cancelled() || (cancel_ && cancel_->cancelled());
    }

    FileWork& work_;
    std::vector<std::string> chain_;  // the members being read, outermost first
    const Cancel* cancel_ = nullptr;
    std::optional<ScanResult> detection_;
    std::optional<ScanResult> failure_;
    unsigned reservations_ = 0;  // parts of the memory budget this thread holds for the file
    std::vector<std::vector<unsigned char>> scratch_;  // buffers for members' first bytes, reused

    friend class ZipMembersJob;
};

}  // namespace vorlane::unpack
