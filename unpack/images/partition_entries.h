// A disk's partitions as a reader of entries: the table read first, then
// each partition a member, its bytes the disk's own, read by its place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "unpack/archives/entry_reader.h"
#include "unpack/core/formats.h"
#include "unpack/images/partitions.h"
#include "unpack/images/span_source.h"

namespace vorlane::unpack {

class PartitionEntries : public EntryReader {
public:
    // The table of `kind` (MBR or GPT) at the start of `source`'s bytes;
    // `counted`, when given, counts the bytes read, and `cancel` stops them.
    PartitionEntries(Source& source, Kind kind, std::atomic<std::uint64_t>* counted,
                     const std::atomic<bool>* cancel);

    // NotOne for no table of the kind; Fatal for one that cannot be read;
    // Failed, after what the disk holds of it, for a partition that lies in
    // another or past the disk's end.
    Next next(ScanFailure& why) override;
    const std::string& name() const override { return name_; }
    Source& data() override { return *data_; }
    bool verbatim() const override { return true; }

private:
    Next readTable(ScanFailure& why);

    Source& source_;
    Kind kind_;
    std::atomic<std::uint64_t>* counted_;
    const std::atomic<bool>* cancel_;
    int fd_ = -1;
    std::uint64_t begin_ = 0, length_ = 0;
    bool tableRead_ = false;
    std::vector<Partition> parts_;
    std::size_t at_ = 0;
    bool failAfter_ = false;  // the partition just given was cut short
    std::optional<SpanSource> data_;
    std::string name_;
};

}  // namespace vorlane::unpack
