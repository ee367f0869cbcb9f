// Looking inside one packed file: its members in archive order, and inside
// those that are packed in turn, each member's bytes from the first. The
// first detection anywhere decides; otherwise the first member that could
// not be seen fully makes the file a failure.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scan/scan_file.h"
#include "unpack/archives/entry_reader.h"
#include "unpack/core/budget.h"
#include "unpack/core/file_work.h"
#include "unpack/core/formats.h"
#include "unpack/core/place.h"
#include "unpack/core/sniff.h"
#include "unpack/core/source.h"
#include "unpack/core/spans.h"
#include "unpack/verdict.h"

namespace vorlane::unpack {

// A weak format that fails before it has decoded this much was most
// likely never one: its bytes were scanned as they are, and what it
// decoded before it failed was scanned too.
inline constexpr std::uint64_t kWeakReach = 64 << 10;

// A failure that says the bytes did not decode as what they were taken for.
inline bool decodeFailure(ScanFailure why) {
    return why == ScanFailure::DamagedArchive || why == ScanFailure::UnsupportedArchive;
}

class Cursor;
struct Format;

class Unpacker {
public:
    explicit Unpacker(FileWork& work) : work_(work), memory_(work.budget, nullptr, &work.memoryRefused, work.alone) {}
    // For one member task on any thread: the chain of the archive it is in,
    // and what the task it runs inside holds of the memory budget.
    Unpacker(FileWork& work, std::vector<std::string> chain, const Cancel* cancel, const MemoryChain* outerMemory)
        : work_(work), chain_(std::move(chain)), cancel_(cancel),
          memory_(work.budget, outerMemory, &work.memoryRefused, work.alone) {}

    // Looks inside the file `fd` (its stored bytes already scanned) in each
    // of the ways `views` gives; `head` is its start and `name` its name,
    // for a compressed stream's single member. The result has the member
    // chain of the detection or failure, and the bytes unpacked.
    ScanResult run(int fd, const std::vector<View>& views, const unsigned char* head, std::size_t headSize,
                   const std::string& name);

private:
    // How a member's bytes came to be.
    enum class Role {
        Member,    // decoded from an archive, or stored in one that compresses
        Verbatim,  // an archive's own bytes (tar, cpio, ar): counted already
        Stream,    // the decoded bytes of a compressed stream
    };

    // `weak`: the reader was chosen by a signature alone, so that bytes it
    // cannot open at all are no archive of its kind.
    // True when the bytes were read as `kind`, false when they turned out
    // to be none.
    bool container(Source& source, Kind kind, const unsigned char* head, std::size_t headSize,
                   const std::string& name, unsigned depth, bool weak);
    // False when the stream turned out to be none: skippable frames with
    // neither format after them, or a weak bid that does not decode.
    // `inside`: found inside the file's bytes, so that what follows its end
    // is the file's, not the stream's.
    bool stream(Source& source, const Format& format, const unsigned char* head, std::size_t headSize,
                const std::string& name, unsigned depth, bool weak, bool inside = false);
    // The same bytes read in each of `count` ways, `read(i)` true when the
    // i-th found them of its kind, weighed as Verdict::Readings says.
    template <typename ReadOne>
    void readings(std::size_t count, ReadOne read);
    // What a member's or a stream's bytes hold, read as each of `bids`.
    void inside(Cursor& bytes, const unsigned char* head, std::size_t headSize, const Scanned& scanned, const Bids& bids,
                const std::string& name, unsigned depth, bool isStream);
    // A file of a file system whose bytes lie as they are at `places` of
    // the image at `base` in `fd`, bytes the scan has read already
    // (unpacker_images.cpp): only
    // where its pieces join is looked at, and what it holds when its
    // first bytes say it is packed.
    void placedMember(int fd, std::uint64_t base, const std::vector<Place>& places, const std::string& name,
                      unsigned depth);
    // How a reading of an archive's entries ended.
    enum class Read { Done, NotOne, Declined };
    // Reads the entries `reader` gives as members at `depth`; `weak` as for
    // container().
    Read entries(EntryReader& reader, unsigned depth, bool weak);
    // The entries a reader gives to be read on several threads at once,
    // each member a task of its own.
    void readApart(EntryReader& reader, unsigned depth);
    // A failure of the member `name`, or of the archive when it has none.
    void failedIn(const std::string& name, ScanFailure why);
    // What `reader` covered of the file on disk, read at depth 1 from `fd`,
    // is no place to look for other archives found inside the file.
    void cover(const EntryReader& reader, int fd, unsigned depth);
    // The archives and streams found inside the file `fd`, from `views`,
    // where no other reader has been (unpacker_inside.cpp).
    void insideFile(int fd, const std::vector<View>& views, const std::string& name);
    // A zip entry found by its local header at `at` alone, whose data may
    // run up to `gapEnd`; where it ends goes to `end`.
    void insideZipEntry(int fd, std::uint64_t at, std::uint64_t gapEnd, std::uint64_t& end);
    // One member's bytes, and what is inside them when they are packed.
    void member(Source& data, const std::string& name, unsigned depth, Role role);

    void detected(std::uint64_t offset, std::size_t chainLength);
    void failed(ScanFailure why);
    // A search for what else a file holds found more places than it looks
    // at: the file is not seen fully, but what was found is still read.
    void tooManyPlaces();
    // No more members need reading: found, past the limit, or cancelled.
    bool stopped() const { return verdict_.detected() || abandoned(); }
    // No more bytes need reading, not even a member's own.
    bool abandoned() const {
        return work_.limitReached.load(std::memory_order_relaxed) || work_.cancelled() || (cancel_ && cancel_->cancelled());
    }

    FileWork& work_;
    std::vector<std::string> chain_;  // the members being read, outermost first
    const Cancel* cancel_ = nullptr;
    MemoryChain memory_;
    Verdict verdict_;
    std::vector<std::vector<unsigned char>> scratch_;  // buffers for members' first bytes, reused
    // What the readers of the file's own archives have covered of it, where
    // archives found inside the file are not looked for again.
    Spans inFile_;

};

}  // namespace vorlane::unpack
