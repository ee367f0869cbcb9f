#include "unpack/sandbox/libarchive_entries.h"

#include <utility>

namespace vorlane::unpack {

LibarchiveEntries::LibarchiveEntries(const Format& format, Source& source, std::uint64_t memory,
                                     std::function<bool()> abandoned, std::uint64_t budget, const FileWork& work)
    : format_(format), source_(source), memory_(memory), abandoned_(std::move(abandoned)), budget_(budget), work_(work) {
    std::uint64_t length = 0;
    if (!source.fileSpan(inputFd_, inputBase_, length) && !source.fileView(inputFd_, inputBase_)) inputFd_ = -1;
}

const std::vector<Place>* LibarchiveEntries::places(int& fd, std::uint64_t& base) const {
    if (!remote_ || reader_ != &*remote_ || remote_->places() == nullptr) return nullptr;
    fd = inputFd_;
    base = inputBase_;
    return remote_->places();
}

EntryReader::Next LibarchiveEntries::open(ScanFailure& why) {
    if (workersAvailable()) {
        remote_.emplace(abandoned_, budget_);
        switch (remote_->open(format_.kind, source_, memory_, why)) {
            case RemoteArchive::Opened::Yes: reader_ = &*remote_; return Next::Entry;
            case RemoteArchive::Opened::NotRecognized: return Next::NotOne;
            case RemoteArchive::Opened::Failed: reader_ = &*remote_; return Next::Fatal;
            case RemoteArchive::Opened::NoWorker: break;
        }
    }
    if (format_.reader == Reader::FileSystem) return openImageHere(why);
    reader_ = &local_.emplace(source_, format_.enable);
    return Next::Entry;
}

EntryReader::Next LibarchiveEntries::openImageHere(ScanFailure& why) {
    int fd = -1;
    std::uint64_t begin = 0, length = 0;
    if (!placeOf(source_, fd, begin, length)) {
        why = ScanFailure::ReadError;
        return Next::Fatal;
    }
    image_input_.emplace(fd, begin, length, work_.counted(fd));
    image_input_->stopWhen(work_.cancel);
    ImageOpened opened = ImageOpened::Failed;
    image_ = openImage(format_.kind, *image_input_, length, opened, why);
    if (!image_) return opened == ImageOpened::NotRecognized ? Next::NotOne : Next::Fatal;
    reader_ = image_.get();
    return Next::Entry;
}

EntryReader::Next LibarchiveEntries::next(ScanFailure& why) {
    if (reader_ == nullptr) {
        const Next opened = open(why);
        if (opened != Next::Entry) return opened;
    }
    Next next = reader_->next(why);
    // Places in an input that lies in no file tell nothing.
    if (next == Next::Entry && remote_ && reader_ == &*remote_ && remote_->places() != nullptr && inputFd_ < 0) {
        why = ScanFailure::DamagedArchive;
        next = Next::Failed;
    }
    named_ = !(reader_ == image_.get() && (next == Next::Failed || next == Next::Fatal));
    return next;
}

}  // namespace vorlane::unpack
