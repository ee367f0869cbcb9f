// The listed members of one zip read on several threads: tasks on the pool
// claim them in archive order, a run of members whose bytes lie together
// at a time, and read each member as a task of its own. The first
// detection in archive order decides, and members after it are not read;
// otherwise the first failure in archive order.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

#include "scan/scan_file.h"
#include "unpack/archives/entry_reader.h"
#include "unpack/archives/zip_archive.h"

namespace vorlane::unpack {

class ZipMembersJob {
public:
    // `read` reads each member, in tasks that run inside `outer`.
    ZipMembersJob(ZipArchive& zip, const Cancel* outer, const EntryReader::ReadEntry& read);

    // Claims runs, and reads their members, until none is left that could
    // still decide. Runs are claimed whole, so each thread reads its
    // members' bytes in one piece.
    void run();
    // Whether a run is left for a helper to claim.
    bool open() const;
    // Once every helper is done: the first detection in archive order, else
    // the first failure.
    std::optional<ScanResult> result();

private:
    void member(std::size_t i, const ZipWindow* window);

    ZipArchive& zip_;
    const Cancel* outer_;
    const EntryReader::ReadEntry& read_;
    const std::vector<ZipRun>& runs_;
    std::vector<std::optional<ScanResult>> results_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> decidedAt_{static_cast<std::size_t>(-1)};
};

// Reads the listed members of `zip` with helpers on the pool, and on this
// thread, which runs the helpers no other thread has taken.
std::optional<ScanResult> readZipMembersApart(ZipArchive& zip, const Cancel* outer, const EntryReader::ReadEntry& read);

}  // namespace vorlane::unpack
