// libarchive's reader of one format, as a reader of entries: in a worker
// of its own when there are workers, so that libarchive's loops,
// allocations and faults stay there, else in this process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "unpack/archives/archive_io.h"
#include "unpack/archives/entry_reader.h"
#include "unpack/core/formats.h"
#include "unpack/core/source.h"
#include "unpack/sandbox/worker.h"

namespace vorlane::unpack {

class LibarchiveEntries : public EntryReader {
public:
    // `memory`: what the reader may take beyond what the budget counts.
    // `abandoned` tells when its entries are no longer wanted; `budget` is
    // the run's, for a worker started for it.
    LibarchiveEntries(const Format& format, Source& source, std::uint64_t memory, std::function<bool()> abandoned,
                      std::uint64_t budget);

    Next next(ScanFailure& why) override;
    const std::string& name() const override { return reader().name(); }
    Source& data() override { return reader().data(); }
    bool verbatim() const override { return format_.verbatim; }
    bool encrypted() const override { return reader().encrypted(); }
    bool unproven() const override { return reader().unproven(); }
    const std::vector<Place>* places(int& fd, std::uint64_t& base) const override;

private:
    EntryReader& reader() const { return *reader_; }

    const Format& format_;
    Source& source_;
    std::uint64_t memory_;
    std::function<bool()> abandoned_;
    std::uint64_t budget_;
    // Where the input lies in a file, for entries a worker sends as the
    // places of their bytes in it; -1 when it lies in none.
    int inputFd_ = -1;
    std::uint64_t inputBase_ = 0;
    std::optional<RemoteArchive> remote_;
    std::optional<ArchiveReader> local_;
    EntryReader* reader_ = nullptr;
};

}  // namespace vorlane::unpack
