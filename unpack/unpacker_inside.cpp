// Reading the archives and streams found inside a file's bytes, away from
// its start: a zip in a memory-card image, a 7z or an xz between other
// data. Most were found by a signature that proves little, so bytes that do
// not open as one are none, and what they decoded before they failed was
// scanned all the same; a stream whose header proves it is damaged when it
// fails.
// Nothing is read twice: a place that lies where a reader of the file's
// own archives, or of one found before it, has been is passed over.
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "scan/file_read.h"
#include "unpack/core/bytes.h"
#include "unpack/core/embedded.h"
#include "unpack/unpacker.h"
#include "unpack/archives/zip_archive.h"

namespace vorlane::unpack {
namespace {

constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kHeadRead = 4096;
// Archives a worker is asked to open at most, each one a round trip to
// it; a stream is decoded here, and a place that is none fails within its
// first block, which is kept small.
constexpr unsigned kMostArchives = 4096;
constexpr std::size_t kStreamBlock = 16 << 10;

std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return a > kEnd - b ? kEnd : a + b; }

// Where an archive that starts at `head` (`n` bytes of it) ends, when its
// header says; `at` when it does not.
std::uint64_t archiveEnd(Kind kind, const unsigned char* head, std::size_t n, std::uint64_t at) {
    // A 7z: its start header, then the next header where that says.
    if (kind == Kind::SevenZip && n >= 32) return plus(plus(at, 32), plus(le64(head + 12), le64(head + 20)));
    // A cab gives its whole size.
    if (kind == Kind::Cab && n >= 12) return plus(at, le32(head + 8));
    return at;
}

}  // namespace

void Unpacker::insideFile(int fd, const std::vector<View>& views, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t cut = kEnd;
    // Zips by their end records first: read by the directory, a zip covers
    // its local headers, which are then not read on their own.
    for (const View& view : views) {
        if (stopped()) return;
        if (!view.inside) continue;
        if (view.kind == Kind::Plain) cut = view.offset;
        if (view.kind == Kind::ZipAtEnd && !inFile_.holds(view.offset)) {
            ZipArchive zip(fd, work_, memory_, view.offset);
            if (entries(zip, 1, false) != Read::Declined) cover(zip, fd, 1);
        }
    }
    std::vector<unsigned char> head(kHeadRead);
    unsigned archives = 0;
    for (std::size_t i = 0; i < views.size() && !stopped(); ++i) {
        const View& view = views[i];
        if (!view.inside || view.kind == Kind::Plain || view.kind == Kind::ZipAtEnd || inFile_.holds(view.offset)) continue;
        if (view.kind == Kind::Zip) {
            // Its data may run up to the next zip record found, or to what
            // was read already.
            std::uint64_t gapEnd = inFile_.nextAfter(view.offset, size);
            for (std::size_t j = i + 1; j < views.size(); ++j) {
                if (views[j].inside && (views[j].kind == Kind::Zip || views[j].kind == Kind::ZipAtEnd)) {
                    gapEnd = std::min(gapEnd, views[j].offset);
                    break;
                }
            }
            std::uint64_t end = view.offset;
            insideZipEntry(fd, view.offset, gapEnd, end);
            inFile_.add(view.offset, end);
            continue;
        }
        const ssize_t got = readFully(fd, head.data(), head.size(), view.offset);
        if (got <= 0) continue;
        const std::size_t headSize = static_cast<std::size_t>(got);
        if (!startHoldsUp(view.kind, head.data(), headSize)) continue;
        const Format& format = formatOf(view.kind);
        if (!format.stream && ++archives > kMostArchives) {
            tooManyPlaces();
            continue;
        }
        FileSource source(fd, kStreamBlock, work_.diskRead, view.offset);
        source.stopWhen(work_.cancel);
        if (format.stream) {
            // A weak find that does not decode leaves no failure.
            std::optional<ScanResult> before = verdict_.dropFailure();
            if (!stream(source, format, head.data(), headSize, name, 1, !startProves(view.kind), true)) {
                verdict_.dropFailure();
            }
            verdict_.restore(std::move(before));
        } else if (container(source, view.kind, nullptr, 0, name, 1, true)) {
            // What its header says it covers, when that is in the file.
            const std::uint64_t end = archiveEnd(view.kind, head.data(), headSize, view.offset);
            if (end <= size) inFile_.add(view.offset, end);
        }
    }
    // More places were found than are looked at, past what the file's
    // readers covered: the file is not seen fully.
    if (cut != kEnd && !stopped() && inFile_.reach(cut) < size) tooManyPlaces();
}

void Unpacker::insideZipEntry(int fd, std::uint64_t at, std::uint64_t gapEnd, std::uint64_t& end) {
    std::optional<FoundZipEntry> found = findZipEntryAt(fd, at, gapEnd);
    if (!found) return;
    end = found->end;
    const bool failedBefore = verdict_.failed();
    const std::uint64_t before = work_.unpacked.load(std::memory_order_relaxed);
    ZipArchive one(fd, work_, memory_, std::move(found->entry));
    entries(one, 1, false);
    const std::uint64_t decoded = work_.unpacked.load(std::memory_order_relaxed) - before;
    // One that is not one for sure was found by four bytes: what does not
    // decode was no entry.
    if (!found->sure && !failedBefore && verdict_.failed() && decodeFailure(verdict_.failure()->failure) &&
        decoded < kWeakReach) {
        verdict_.dropFailure();
        end = at;
    }
}

}  // namespace vorlane::unpack
