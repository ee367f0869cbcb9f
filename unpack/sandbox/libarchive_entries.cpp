#include "unpack/sandbox/libarchive_entries.h"

#include <utility>

namespace vorlane::unpack {

LibarchiveEntries::LibarchiveEntries(const Format& format, Source& source, std::uint64_t memory,
                                     std::function<bool()> abandoned, std::uint64_t budget)
    : format_(format), source_(source), memory_(memory), abandoned_(std::move(abandoned)), budget_(budget) {
    std::uint64_t length = 0;
    if (!source.fileSpan(inputFd_, inputBase_, length) && !source.fileView(inputFd_, inputBase_)) inputFd_ = -1;
}

const std::vector<Place>* LibarchiveEntries::places(int& fd, std::uint64_t& base) const {
    if (!remote_ || reader_ != &*remote_ || remote_->places() == nullptr) return nullptr;
    fd = inputFd_;
    base = inputBase_;
    return remote_->places();
}

EntryReader::Next LibarchiveEntries::next(ScanFailure& why) {
    if (reader_ == nullptr) {
        if (workersAvailable()) {
            remote_.emplace(abandoned_, budget_);
            switch (remote_->open(format_.kind, source_, memory_, why)) {
                case RemoteArchive::Opened::Yes: reader_ = &*remote_; break;
                case RemoteArchive::Opened::NotRecognized: return Next::NotOne;
                case RemoteArchive::Opened::Failed: reader_ = &*remote_; return Next::Fatal;
                case RemoteArchive::Opened::NoWorker: break;
            }
        }
        // A file system with no worker is for the readers in this process.
        if (reader_ == nullptr && format_.reader == Reader::FileSystem) return Next::Declined;
        if (reader_ == nullptr) reader_ = &local_.emplace(source_, format_.enable);
    }
    const Next next = reader_->next(why);
    // Places in an input that lies in no file tell nothing.
    if (next == Next::Entry && remote_ && reader_ == &*remote_ && remote_->places() != nullptr && inputFd_ < 0) {
        why = ScanFailure::DamagedArchive;
        return Next::Failed;
    }
    return next;
}

}  // namespace vorlane::unpack
