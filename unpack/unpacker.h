// Looking inside one packed file: its members in archive order, and inside
// those that are packed in turn, each member's bytes from the first. The
// first detection anywhere decides; otherwise the first member that could
// not be seen fully makes the file a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scan/scan_file.h"
#include "unpack/sniff.h"

namespace vorlane::unpack {

class Source;

struct Limits {
    // Archives inside archives followed this deep; a member of the file's
    // own archive is at depth 1.
    unsigned maxNesting = 16;
    // Bytes unpacked from one file on disk, over all members at all levels.
    std::uint64_t maxUnpacked = std::uint64_t{16} << 30;
};

class Unpacker {
public:
    explicit Unpacker(const Limits& limits) : limits_(limits) {}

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
    // One member's bytes, and what is inside them when they are packed.
    void member(Source& data, const std::string& name, unsigned depth);

    void detected(std::uint64_t offset, std::size_t chainLength);
    void failed(ScanFailure why);
    bool stopped() const { return detection_.has_value() || limitReached_; }

    const Limits& limits_;
    std::vector<std::string> chain_;  // the members being read, outermost first
    std::optional<ScanResult> detection_;
    std::optional<ScanResult> failure_;
    std::uint64_t unpacked_ = 0;
    bool limitReached_ = false;
    unsigned reservations_ = 0;  // parts of the memory budget this file holds
    std::vector<std::vector<unsigned char>> scratch_;  // buffers for members' first bytes, reused
};

}  // namespace vorlane::unpack
