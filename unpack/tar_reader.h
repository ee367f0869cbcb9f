// A reader for tar archives as they come, block by block, from a file or
// a decoder: ustar, GNU and pax headers, long names, and sparse members in
// GNU's old form and pax's 0.0, 0.1 and 1.0 forms. A header whose checksum
// fails is skipped, as bsdtar skips it, and reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scan/scan_file.h"
#include "unpack/source.h"

namespace vorlane::unpack {

class TarReader {
public:
    explicit TarReader(Source& source) : source_(source) {}

    enum class Next {
        Member,   // an entry with data: data() gives it
        Skipped,  // a damaged header, skipped: the archive is not whole
        End,      // the end blocks, or the end of the bytes between entries
        Failed,   // the bytes could not be had, or end inside an entry
        NotTar,   // the very first header is none
    };
    // The next entry with data; entries without (folders, links) are passed.
    Next next(ScanFailure& why);
    const std::string& name() const { return name_; }
    // The current member's bytes, holes of a sparse member as zeros.
    Source& data() { return data_; }

private:
    struct Chunk {
        std::uint64_t offset, size;
    };
    class Data : public Source {
    public:
        explicit Data(TarReader& tar) : tar_(tar) {}
        void start(std::uint64_t stored, std::uint64_t size, std::vector<Chunk> map);
        ssize_t read(const unsigned char** block) override;
        bool hole() const override { return hole_; }
        bool drained() const override;
        // Reads what is left of the stored bytes; false when they end early.
        bool skipRest();

    private:
        TarReader& tar_;
        std::uint64_t stored_ = 0;   // bytes of the entry in the archive, left to read
        std::uint64_t size_ = 0;     // the member's size, holes included
        std::uint64_t position_ = 0; // in the member
        std::vector<Chunk> map_;     // where the stored bytes go; empty when not sparse
        std::size_t chunk_ = 0;
        std::uint64_t inChunk_ = 0;
        bool hole_ = false;
    };

    // Up to `n` of the archive's next bytes, where they lie; 0 at the end.
    std::size_t peek(std::size_t n, const unsigned char** at);
    void consume(std::size_t n);
    // Exactly `n` bytes into `into`; false when the archive ends first.
    bool take(unsigned char* into, std::size_t n);
    bool skip(std::uint64_t n);
    bool readBlock(unsigned char* block, bool& ended);

    Source& source_;
    const unsigned char* block_ = nullptr;  // the source's block being handed out
    std::size_t blockSize_ = 0, blockAt_ = 0;
    bool ended_ = false;
    bool seenHeader_ = false;
    bool failed_ = false;
    std::uint64_t padding_ = 0;  // after the current member's stored bytes
    std::string name_;
    Data data_{*this};
};

}  // namespace vorlane::unpack
