// The listed members of one zip read on several threads. The zip's runs
// (members whose bytes lie together, read in one piece) are the pieces of
// an ordered pipeline: each is read whole by whichever thread is free, the
// calling one included, and they are taken in archive order. The first
// detection in archive order decides, and members after it are not read;
// otherwise the first failure in archive order.
#pragma once

#include <optional>

#include "scan/scan_file.h"
#include "unpack/archives/entry_reader.h"
#include "unpack/archives/zip_archive.h"

namespace vorlane::unpack {

// `read` reads each member, in tasks that run inside `outer`.
std::optional<ScanResult> readZipMembersApart(ZipArchive& zip, const Cancel* outer, const EntryReader::ReadEntry& read);

}  // namespace vorlane::unpack
