/*
 * Picks who reads an archive or file-system image, and passes the caller's later questions to that
 * reader. LibarchiveEntries puts off opening until the first next(), which prefers a worker and
 * falls back to a reader in this process; reader_ then points at the one chosen. OwnThenLibarchive
 * puts the zip or 7z reader in front and replaces it when it declines. Call next() and get an
 * entry before asking for its data.
 */
#include "unpack/sandbox/libarchive_entries.h"

#include <memory>
#include <utility>

#include "unpack/archives/sevenz_archive.h"
#include "unpack/archives/zip_archive.h"

namespace vorlane::unpack {

// reserved_ is computed from estimate_, so estimate_ must stay declared before it. A refused
// reservation is only noted here; open() reports it as OutOfMemory.
LibarchiveEntries::LibarchiveEntries(const ReaderInput& in)
    : format_(in.format), source_(in.source), estimate_(in.memory),
      reserved_(estimate_.growTo(in.format.memory(in.head, in.headSize, in.memory.budget().total()))),
      abandoned_(in.abandoned), budget_(in.memory.budget().total()), work_(in.work) {
    std::uint64_t length = 0;
    // Either call may supply the descriptor and base; the span's length is not kept. When both
    // refuse, -1 is set again whatever they left behind.
    if (!source_.fileSpan(inputFd_, inputBase_, length) && !source_.fileView(inputFd_, inputBase_)) inputFd_ = -1;
}

// Places count from `base`: one at 10 with a base of 512 lies at byte 522 of the file. On null,
// `fd` and `base` are left untouched.
const std::vector<Place>* LibarchiveEntries::places(int& fd, std::uint64_t& base) const {
    if (!remote_ || reader_ != &*remote_ || remote_->sentPlaces() == nullptr) return nullptr;
    fd = inputFd_;
    base = inputBase_;
    return remote_->sentPlaces();
}

// Entry here means only that a reader is set; next() still has to ask it for the first entry.
EntryReader::Next LibarchiveEntries::open(ScanFailure& why) {
    if (!reserved_) {
        why = ScanFailure::OutOfMemory;
        return Next::Fatal;
    }
    if (workersAvailable()) {
        remote_.emplace(abandoned_, budget_);
        // Only NoWorker falls through to reading here, so input that failed in a worker is not
        // tried again in this process. remote_ stays engaged even then, which is why other methods
        // compare reader_ with it.
        switch (remote_->open(format_.kind, source_, estimate_.bytes(), why)) {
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
    // Set before openImage, so that a cancel can reach the reads made while opening too.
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
    if (next == Next::Entry && remote_ && reader_ == &*remote_ && remote_->sentPlaces() != nullptr && inputFd_ < 0) {
        why = ScanFailure::DamagedArchive;
        next = Next::Failed;
    }
    // An empty name matches RemoteArchive::next, which clears its own before each answer.
    named_ = !(reader_ == image_.get() && (next == Next::Failed || next == Next::Fatal));
    return next;
}

namespace {

// This program's own reader first (zip's, 7z's; none when it cannot read
// these bytes), and for an archive it declines libarchive's reader of the
// format.
class OwnThenLibarchive : public EntryReader {
public:
    OwnThenLibarchive(std::unique_ptr<EntryReader> own, const ReaderInput& in) : own_(std::move(own)), in_(in) {}

    Next next(ScanFailure& why) override {
        if (own_) {
            const Next next = own_->next(why);
            if (next != Next::Declined) return next;
            // Dropping own_ is what turns at() over to libarchive's reader, for good. That reader
            // is built only now, so its memory estimate is not reserved for archives own_ handles.
            own_.reset();
        }
        if (!libarchive_) libarchive_ = std::make_unique<LibarchiveEntries>(in_);
        return libarchive_->next(why);
    }
    const std::string& name() const override { return at().name(); }
    Source& data() override { return at().data(); }
    bool verbatim() const override { return at().verbatim(); }
    bool encrypted() const override { return at().encrypted(); }
    bool unproven() const override { return at().unproven(); }
    const std::vector<Place>* places(int& fd, std::uint64_t& base) const override { return at().places(fd, base); }
    bool extent(std::uint64_t& begin, std::uint64_t& end) const override { return at().extent(begin, end); }
    std::optional<ScanResult> readApart(const Cancel* outer, const ReadEntry& read) override {
        return at().readApart(outer, read);
    }

private:
    // With own_ null this needs libarchive_, which only next() creates.
    EntryReader& at() const { return own_ ? *own_ : *libarchive_; }

    std::unique_ptr<EntryReader> own_;
    ReaderInput in_;
    std::unique_ptr<EntryReader> libarchive_;
};

}  // namespace

std::unique_ptr<EntryReader> openLibarchive(const ReaderInput& in) { return std::make_unique<LibarchiveEntries>(in); }

// A zip or a 7z in a file the readers here take, else libarchive's reader
// of the format.
std::unique_ptr<EntryReader> openZip(const ReaderInput& in) {
    const int fd = in.source.descriptor();
    std::unique_ptr<EntryReader> own;
    // Without a descriptor own stays null, and the first next() goes straight to libarchive's
    // reader.
    if (fd >= 0) own = std::make_unique<ZipArchive>(fd, in.work, in.memory);
    return std::make_unique<OwnThenLibarchive>(std::move(own), in);
}

std::unique_ptr<EntryReader> openSevenZip(const ReaderInput& in) {
    const int fd = in.source.descriptor();
    std::unique_ptr<EntryReader> own;
    if (fd >= 0) own = std::make_unique<SevenZipArchive>(fd, in.work, in.memory);
    return std::make_unique<OwnThenLibarchive>(std::move(own), in);
}

}  // namespace vorlane::unpack
