// A reader for tar archives as they come, block by block, from a file or
// a decoder: ustar, GNU and pax headers (Solaris's X among them), long
// names, and sparse members in GNU's old form and pax's 0.0, 0.1 and 1.0
// forms. Where GNU tar and libarchive read a header two ways, the reading
// that shows the member is taken; a header whose checksum fails is skipped
// and reported, and when it is the first, the blocks after it are searched
// for one that checks out, as GNU tar searches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scan/scan_file.h"
#include "unpack/archives/entry_reader.h"
#include "unpack/archives/tar_fields.h"
#include "unpack/core/budget.h"
#include "unpack/core/cursor.h"
#include "unpack/core/source.h"
#include "unpack/core/spool.h"

namespace vorlane::unpack {

class TarReader : public EntryReader {
public:
    // What the reader holds of headers (pax records, long names, sparse
    // maps) is charged to `memory`.
    TarReader(Source& source, MemoryChain& memory) : in_(source), held_(memory) {}

    // Skipped for a damaged header or member, passed over: the archive is
    // not whole. End at the end blocks, or where the bytes end between
    // entries. Fatal where the bytes could not be had, end inside an
    // entry, or no memory is left. NotOne when no header at all checks out
    // before the end.
    Next next(ScanFailure& why) override;
    const std::string& name() const override { return name_; }
    // The current member's bytes, holes of a sparse member as zeros.
    Source& data() override { return data_; }
    bool verbatim() const override { return true; }

private:
    struct Chunk {
        std::uint64_t offset, size;
    };
    // How a sparse member's stored chunks make the member.
    struct Layout {
        std::uint64_t size = 0;      // the member's, holes included
        std::vector<Chunk> map;      // as the chunks are stored, none empty
        bool outOfOrder = false;     // some go before or over one stored ahead of them
        bool blockAligned = false;   // each starts a block, as GNU tar reads them
    };
    class Data : public Source {
    public:
        explicit Data(TarReader& tar) : tar_(tar) {}
        // `stored` bytes of the archive hold the member, laid out as
        // `sparse` says when it is sparse. `shorter` are other readings of
        // the stored size, shortest first: the stored bytes end at the
        // first of them that a header follows. A sparse member's chunks end
        // at or before the first.
        void start(std::uint64_t stored, std::vector<std::uint64_t> shorter, std::optional<Layout> sparse = {});
        ssize_t read(const unsigned char** block) override;
        bool hole() const override { return hole_; }
        bool drained() const override;
        // Reads what is left of the stored bytes; false when they end early.
        bool skipRest();
        std::uint64_t held() const {
            return (map_.capacity() + storedOrder_.capacity()) * sizeof(Chunk) +
                   (shorter_.capacity() + spooledAt_.capacity()) * sizeof(std::uint64_t);
        }

    private:
        // At a shorter reading that a header follows: the stored bytes end.
        bool endsHere();
        // A map out of order: its chunks are written where they go, later
        // ones over earlier ones as extractors write them, in a spool that
        // holds the member's chunks merged; it is read from there.
        ScanFailure spoolChunks();

        TarReader& tar_;
        std::uint64_t stored_ = 0;   // bytes of the entry in the archive, left to read
        std::uint64_t taken_ = 0;    // and read
        std::uint64_t size_ = 0;     // the member's size, holes included
        std::uint64_t position_ = 0; // in the member
        std::vector<std::uint64_t> shorter_;
        std::vector<Chunk> map_;     // where the stored bytes go; empty when not sparse
        std::size_t chunk_ = 0;
        std::uint64_t inChunk_ = 0;
        bool sparse_ = false;
        bool blockAligned_ = false;
        bool hole_ = false;
        std::vector<Chunk> storedOrder_;      // a map out of order, as the chunks are stored
        std::vector<std::uint64_t> spooledAt_; // where each of map_'s chunks is in the spool
        std::unique_ptr<Spool> spool_;
        std::optional<Block> buffer_;
    };

    // What pax records and GNU long names say of the next entry.
    struct Pending {
        std::string path;
        bool hasPath = false;
        // The size as GNU tar reads it (strictly decimal), and as libarchive
        // reads it (leading blanks passed, digits up to the first other byte).
        std::uint64_t strictSize = tar::kNone, lenientSize = tar::kNone;
        bool sizeGiven = false;
        // Sparse forms: 0.0's offset and numbytes pairs and 0.1's map, in order.
        std::vector<Chunk> chunks;
        std::uint64_t offset = tar::kNone, numbytes = tar::kNone;
        bool mapDamaged = false;
        std::uint64_t realSize = tar::kNone;
        std::uint64_t major = tar::kNone;  // 1.0 and later: the map starts the data
        std::string sparseName;
    };

    // The next block; `ended` when the bytes end before it.
    bool readBlock(unsigned char* block, bool& ended);
    // Whether a member of `stored` bytes is followed by a header, the end
    // blocks or the end of the bytes.
    bool endsAfter(std::uint64_t stored);

    void paxRecords(const std::string& text, bool global);
    // The map of a 1.0 member, at the start of its stored bytes; the bytes
    // it takes go to `used`.
    bool sparseOneMap(std::uint64_t limit, std::uint64_t& used, ScanFailure& why);
    // The memory the reader holds, and that much plus `more` charged.
    std::uint64_t footprint() const;
    bool charge(std::uint64_t more);
    bool append(std::vector<Chunk>& map, Chunk c);

    Cursor in_;
    Reservation held_;
    bool seenHeader_ = false;
    bool outOfMemory_ = false;
    bool haveHeader_ = false;           // header_ holds the next header, found by a search
    unsigned char header_[512] = {};
    std::uint64_t padding_ = 0;  // after the current member's stored bytes
    // Where the longest reading of a member's size that a shorter one cut
    // short ends, with its padding: end blocks before it do not end the archive.
    std::uint64_t resumeAt_ = 0;
    Pending pending_;
    std::uint64_t globalSize_ = tar::kNone;  // a pax global header's size, as GNU tar applies it
    std::string text_;                   // a header of its own being read
    std::vector<Chunk> map_;             // the sparse map being read
    std::string name_;
    Data data_{*this};
};

}  // namespace vorlane::unpack
