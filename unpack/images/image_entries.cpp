#include "unpack/images/image_entries.h"

#include "unpack/core/reader_input.h"
#include "unpack/images/sleuth_reader.h"
#include "unpack/images/squashfs_reader.h"

namespace vorlane::unpack {

std::unique_ptr<ImageEntries> openImage(Kind kind, Source& input, std::uint64_t size, ImageOpened& opened,
                                        ScanFailure& why) {
    if (kind == Kind::Squashfs) return openSquashfs(input, size, opened, why);
    return openSleuth(kind, input, size, opened, why);
}

namespace {

// An image known by its marks whose files nothing here reads: the file is a
// failure, never safe.
class Refused : public EntryReader {
public:
    Refused(Source& source, ScanFailure why) : source_(source), why_(why) {}
    Next next(ScanFailure& why) override {
        why = why_;
        return Next::Fatal;
    }
    const std::string& name() const override { return name_; }
    Source& data() override { return source_; }

private:
    Source& source_;
    ScanFailure why_;
    std::string name_;
};

}  // namespace

std::unique_ptr<EntryReader> openRefused(const ReaderInput& in) {
    // An encrypted volume opens with a key alone, which is never asked for.
    const bool locked = in.format.kind == Kind::Encrypted;
    return std::make_unique<Refused>(in.source, locked ? ScanFailure::PasswordProtected : ScanFailure::UnsupportedArchive);
}

}  // namespace vorlane::unpack
