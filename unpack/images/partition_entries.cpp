/*
 * Hands out the partitions of an MBR or GPT disk as entries, without copying their bytes. The
 * first next() finds where the image lies in its descriptor and has the table read into parts_;
 * that call and later ones walk the list by at_. Offsets in the table count from the image's
 * start, so begin_ is added both to table reads and to the span given for a partition.
 */
#include "unpack/images/partition_entries.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "scan/file_read.h"
#include "unpack/core/reader_input.h"

namespace vorlane::unpack {

PartitionEntries::PartitionEntries(Source& source, Kind kind, std::atomic<std::uint64_t>* counted,
                                   const std::atomic<bool>* cancel)
    : source_(source), kind_(kind), counted_(counted), cancel_(cancel) {}

EntryReader::Next PartitionEntries::readTable(ScanFailure& why) {
    if (!placeOf(source_, fd_, begin_, length_)) {
        why = ScanFailure::ReadError;
        return Next::Fatal;
    }
    int readError = 0;
    const ReadAt read = [&](std::uint64_t at, std::size_t n, unsigned char* into) -> long {
        if (at >= length_) return 0;
        // Keeps table reads inside the image: with length_ 1300, 512 bytes asked for at 1024
        // become 276, which the table code takes for no whole sector.
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_ - at));
        const ssize_t got = readFully(fd_, into, n, begin_ + at);
        if (got < 0) readError = errno;
        return got;
    };
    switch (kind_ == Kind::Gpt ? readGpt(length_, read, parts_) : readMbr(length_, read, parts_)) {
        case TableRead::Read: return Next::Entry;
        case TableRead::NotOne: return Next::NotOne;
        case TableRead::Damaged: why = ScanFailure::DamagedArchive; return Next::Fatal;
        case TableRead::Failed: why = readFailure(readError); return Next::Fatal;
    }
    return Next::Fatal;
}

EntryReader::Next PartitionEntries::next(ScanFailure& why) {
    data_.reset();
    if (!tableRead_) {
        tableRead_ = true;
        const Next table = readTable(why);
        if (table != Next::Entry) return table;
    }
    // A cut partition is given as an entry first and reported here one call later, with name_
    // still its own; at_ has already moved on, so the call after this goes to the next partition.
    if (failAfter_) {
        failAfter_ = false;
        why = ScanFailure::DamagedArchive;
        return Next::Failed;
    }
    if (at_ == parts_.size()) return Next::End;
    const Partition& p = parts_[at_++];
    name_ = p.name;
    if (p.damaged) {
        why = ScanFailure::DamagedArchive;
        return Next::Failed;
    }
    data_.emplace(fd_, begin_ + p.begin, p.length, counted_);
    data_->stopWhen(cancel_);
    failAfter_ = p.cut;
    return Next::Entry;
}

std::unique_ptr<EntryReader> openPartitions(const ReaderInput& in) {
    return std::make_unique<PartitionEntries>(in.source, in.format.kind, in.work.counted(in.source.descriptor()),
                                              in.work.cancel);
}

}  // namespace vorlane::unpack
