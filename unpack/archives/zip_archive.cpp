#include "unpack/archives/zip_archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <utility>

#include "unpack/archives/zip_members.h"

namespace vorlane::unpack {
namespace {

std::uint64_t sizeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

ZipArchive::ZipArchive(int fd, FileWork& work, MemoryChain& memory, std::uint64_t recordAt)
    : fd_(fd), work_(work), memory_(memory), recordAt_(recordAt), held_(memory) {}

ZipArchive::ZipArchive(int fd, FileWork& work, MemoryChain& memory, ZipEntry entry)
    : fd_(fd), work_(work), memory_(memory), recordAt_(kAnyEndRecord), size_(sizeOf(fd)), held_(memory) {
    const std::uint64_t at = entry.localOffset;
    entries_.push_back(std::move(entry));
    runs_.push_back({0, 1, at, at});
    stage_ = Stage::Listed;
}

ZipArchive::~ZipArchive() = default;

bool ZipArchive::extent(std::uint64_t& begin, std::uint64_t& end) const {
    if (!directoryRead_) return false;
    begin = extent_.begin;
    end = extent_.end;
    return true;
}

EntryReader::Next ZipArchive::readDirectory(ScanFailure& why) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Next::Declined;
    size_ = static_cast<std::uint64_t>(st.st_size);
    // The directory and its entries are held within the memory budget.
    switch (readZipDirectory(fd_, size_, entries_, extent_, held_, recordAt_)) {
        case ZipDirectory::Read: break;
        case ZipDirectory::NotOne: return Next::Declined;
        case ZipDirectory::OutOfMemory: why = ScanFailure::OutOfMemory; return Next::Fatal;
    }
    for (const ZipEntry& e : entries_) {
        if (!e.encrypted() && !e.folder() && !zipMethodSupported(e.method)) return Next::Declined;
    }
    listed_ = entries_.size();
    // Members whose data lies inside another's are a bomb's way of packing
    // the same bytes many times: each is damage, and only the first is read.
    std::vector<std::size_t> byOffset(listed_);
    std::iota(byOffset.begin(), byOffset.end(), 0);
    std::sort(byOffset.begin(), byOffset.end(),
              [&](std::size_t a, std::size_t b) { return entries_[a].localOffset < entries_[b].localOffset; });
    overlapping_.assign(listed_, false);
    std::uint64_t reach = 0;
    for (const std::size_t i : byOffset) {
        const ZipEntry& e = entries_[i];
        if (e.localOffset < reach) {
            overlapping_[i] = true;
        } else {
            reach = e.extent();
        }
    }
    std::uint64_t packed = 0;
    for (const ZipEntry& e : entries_) packed += std::min(e.packedSize, size_);
    const Helping& helping = work_.helping;
    runs_ = zipRuns(entries_, overlapping_, size_, helping.runBytes);
    starts_.assign(listed_, -1);
    // Many members of many bytes are read on several threads, as exec/
    // decides; a file read alone is read on one.
    apart_ = work_.spread({packed, listed_}, {helping.fromBytes, helping.fromMembers}).parallel();
    directoryRead_ = true;
    return Next::Entry;
}

EntryReader::Next ZipArchive::open(std::size_t i, const ZipWindow* window, MemoryChain& memory,
                                   std::unique_ptr<ZipEntryData>& data, ScanFailure& why) {
    const ZipEntry& e = entries_[i];
    if (e.folder()) return Next::End;
    const bool overlapping = i < overlapping_.size() && overlapping_[i];
    const std::int64_t start = overlapping || e.encrypted() ? -1 : zipDataStart(fd_, e, window);
    if (i < starts_.size()) starts_[i] = start;
    if (start < 0 || static_cast<std::uint64_t>(start) > size_ || e.packedSize > size_ - static_cast<std::uint64_t>(start)) {
        why = e.encrypted() ? ScanFailure::PasswordProtected : ScanFailure::DamagedArchive;
        return Next::Failed;
    }
    const unsigned char* inMemory = window != nullptr ? window->find(static_cast<std::uint64_t>(start), e.packedSize) : nullptr;
    data = std::make_unique<ZipEntryData>(fd_, e, static_cast<std::uint64_t>(start), memory, work_.counted(fd_), inMemory,
                                          work_.cancel);
    return Next::Entry;
}

EntryReader::Next ZipArchive::nextOf(std::size_t end, ScanFailure& why) {
    while (at_ < end) {
        const std::size_t i = at_++;
        const Next one = open(i, nullptr, memory_, data_, why);
        if (one == Next::End) continue;
        name_ = entries_[i].name;
        return one;
    }
    return Next::End;
}

EntryReader::Next ZipArchive::next(ScanFailure& why) {
    data_.reset();
    name_.clear();
    for (;;) {
        switch (stage_) {
            case Stage::Directory: {
                const Next read = readDirectory(why);
                if (read != Next::Entry) {
                    stage_ = Stage::Done;
                    return read;
                }
                stage_ = Stage::Listed;
                if (apart_) return Next::Apart;
                break;
            }
            case Stage::Listed: {
                if (run_ == runs_.size()) {
                    // A single entry found alone has nothing beside it.
                    stage_ = listed_ > 0 ? Stage::Unlisted : Stage::Done;
                    break;
                }
                // Small members that lie together are read through one window,
                // filled as the run starts.
                const ZipRun& run = runs_[run_];
                const bool windowed = run.end > run.begin;
                if (at_ == run.first && windowed) {
                    if (!window_) window_ = std::make_unique<ZipWindow>(work_.helping.runBytes);
                    window_->fill(fd_, run.begin, run.end - run.begin, work_.counted(fd_));
                }
                while (at_ < run.last) {
                    const std::size_t i = at_++;
                    const Next one = open(i, windowed ? window_.get() : nullptr, memory_, data_, why);
                    if (one == Next::End) continue;
                    name_ = entries_[i].name;
                    return one;
                }
                ++run_;
                break;
            }
            case Stage::Unlisted: {
                if (!searched_) {
                    // What a reader going by local headers would find beside
                    // the listed members is read too.
                    search_ = findUnlistedEntries(fd_, extent_.directoryAt, entries_, starts_, held_);
                    searched_ = true;
                    at_ = listed_;
                }
                const Next one = nextOf(entries_.size(), why);
                if (one != Next::End) return one;
                stage_ = Stage::Done;
                // Past the most it looks at, the zip may hold more than was read.
                if (search_ == UnlistedSearch::TooMany) return Next::Incomplete;
                if (search_ == UnlistedSearch::OutOfMemory) {
                    why = ScanFailure::OutOfMemory;
                    return Next::Fatal;
                }
                return Next::End;
            }
            case Stage::Done: return Next::End;
        }
    }
}

std::optional<ScanResult> ZipArchive::readApart(const Cancel* outer, const ReadEntry& read) {
    apart_ = false;
    run_ = runs_.size();
    return readZipMembersApart(*this, outer, read);
}

std::optional<FoundZipEntry> findZipEntryAt(int fd, std::uint64_t at, std::uint64_t gapEnd) {
    ZipEntry e;
    if (!readLocalEntry(fd, at, gapEnd, e)) return std::nullopt;
    // Stored bytes of a length not known ahead end nowhere a reader could
    // tell; they are the file's own, scanned already, and what they hold
    // is found inside the file in turn.
    if (e.unchecked && e.method == static_cast<std::uint16_t>(ZipMethod::Stored)) return std::nullopt;
    const std::int64_t start = zipDataStart(fd, e);
    if (start < 0) return std::nullopt;
    std::uint64_t end = gapEnd;
    if (!e.unchecked && __builtin_add_overflow(static_cast<std::uint64_t>(start), e.packedSize, &end)) end = ~std::uint64_t{0};
    // An entry the next zip record follows is one for sure; any other was
    // found by four bytes, and is one only if it decodes.
    const bool sure = !e.unchecked && zipGoesOnAt(fd, end);
    if (!sure && (e.encrypted() || !zipMethodSupported(e.method))) return std::nullopt;
    return FoundZipEntry{std::move(e), end, sure};
}

}  // namespace vorlane::unpack
