// Finding where archives and compressed streams start inside a file's
// bytes, away from its start, as its stored-bytes scan passes them: a zip
// in the middle of a memory-card image, a 7z after some other data. 7z
// looks for them at every offset of a file's first 8 MiB; past that, what
// it finds is the files of a disk image it reads, which start on a sector.
// So the search takes every offset up to 8 MiB and, in a disk image, the
// start of every 512-byte sector after it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "scan/scan_file.h"
#include "unpack/core/formats.h"

namespace vorlane::unpack {

// One place found: the kind whose signature starts at `offset`. A zip is
// found by its records: Kind::Zip for a local header, Kind::ZipAtEnd for an
// end record.
struct EmbeddedFind {
    std::uint64_t offset;
    Kind kind;
    bool operator<(const EmbeddedFind& o) const { return offset != o.offset ? offset < o.offset : kind < o.kind; }
    bool operator==(const EmbeddedFind& o) const { return offset == o.offset && kind == o.kind; }
};

// How many places a step of the search looks at: 16 with SSE2 compares,
// the reference the others are tested against and what runs without
// them; 32 with AVX2, 64 with AVX-512.
enum class SearchWidth { Narrow, Avx2, Avx512 };
// The widest this processor has.
SearchWidth widestSearch();

// The signatures in `data[0, size)` that start in [from, to), every one
// whose bytes lie wholly in the buffer (offsets counted in the buffer), in
// no order; through the search of `width`, or the widest below it that the
// processor has.
void findSignatures(const unsigned char* data, std::size_t size, std::size_t from, std::size_t to, SearchWidth width,
                    std::vector<EmbeddedFind>& out);
// The kinds whose signature starts at `p`, of which `n` bytes are at hand.
void signaturesAt(const unsigned char* p, std::size_t n, std::uint64_t offset, std::vector<EmbeddedFind>& out);
// Whether the first `n` bytes of a place found as `kind` hold up as its
// start, where its header has a check of its own: bytes that fail it are
// not opened at all.
bool startHoldsUp(Kind kind, const unsigned char* head, std::size_t n);
// Whether a stream whose start holds up is one for sure: its signature
// and check are so long that no other bytes show them (xz, bzip2), and
// one that then fails to decode is damaged, as 7z finds it, not bytes
// that only looked like one. An archive is one once a member is read.
bool startProves(Kind kind);

class EmbeddedFinder {
public:
    // Every offset up to here is looked at; past it, sector starts only.
    static constexpr std::uint64_t kEveryOffsetTo = std::uint64_t{1} << 23;
    static constexpr std::uint64_t kSector = 512;
    // Places kept at most: the first ones in the file. Past them the file
    // holds more than is looked at.
    static constexpr std::size_t kMostKept = 1 << 16;

    // An end record at or after `tailFrom` (where a zip's end record lies
    // when the file ends the zip) is kept in mind whatever else is kept.
    explicit EmbeddedFinder(std::uint64_t tailFrom = ~std::uint64_t{0});
    // One block of the file, from whichever thread read it. The blocks of
    // one thread that follow each other are one stretch, and a signature
    // split between two of them is found; a byte range read on its own
    // reads the 7 bytes past its end, which hold the rest of any signature
    // that starts in it.
    void observe(const unsigned char* data, std::size_t size, std::uint64_t offset);
    // Nothing more is looked at: the file's start says what it is.
    void stop() { wanted_.store(false, std::memory_order_relaxed); }
    bool wanted() const { return wanted_.load(std::memory_order_relaxed); }
    // No sector past the first megabytes is looked at: the file is no disk
    // image. Until this is said, they are.
    void skipSectors() { sectors_.store(false, std::memory_order_relaxed); }
    // For tests: a search narrower than the widest.
    void useSearch(SearchWidth width) { width_ = width; }

    // Once every block is observed: the places found, in file order, each
    // once. `cut` is where they stop being all there are (every place
    // before it is kept), or the largest offset when none was left out.
    // False when the places could not be held.
    bool finish(std::vector<EmbeddedFind>& out, std::uint64_t& cut);
    // A zip's end record was found in the tail, before the cut or past it.
    bool endRecordInTail() const { return endInTail_.load(); }

private:
    void keep(const std::vector<EmbeddedFind>& found);

    const std::uint64_t id_;  // tells this finder's stretches from another's on a thread
    const std::uint64_t tailFrom_;
    std::atomic<bool> endInTail_{false};
    std::atomic<bool> wanted_{true};
    std::atomic<bool> sectors_{true};
    SearchWidth width_ = widestSearch();
    std::mutex mutex_;
    std::set<EmbeddedFind> kept_;
    std::uint64_t cut_ = ~std::uint64_t{0};
    bool failed_ = false;
};

}  // namespace vorlane::unpack
