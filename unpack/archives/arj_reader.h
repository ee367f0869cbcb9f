// A reader for ARJ archives as they come: the main header, then each
// file's header and data, every header's CRC-32 checked, every member's
// bytes checked against the CRC-32 of the original file. Stored members
// are the archive's own bytes; methods 1 to 4 are decoded here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "scan/scan_file.h"
#include "unpack/archives/entry_reader.h"
#include "unpack/core/cursor.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

class ArjSource;

// Whether `head` starts with an ARJ main header: its marker, sizes that
// fit in each other and the main header's file type. Its CRC-32 is for the
// reader to check: one that fails is a damaged archive, as 7z calls it.
bool isArjMainHeader(const unsigned char* head, std::size_t size);

class ArjReader : public EntryReader {
public:
    explicit ArjReader(Source& source);
    ~ArjReader() override;
    ArjReader(const ArjReader&) = delete;
    ArjReader& operator=(const ArjReader&) = delete;

    // Failed for a member that cannot be read here (encrypted, split over
    // volumes, of an unknown method), Fatal where a header is damaged or cut.
    Next next(ScanFailure& why) override;
    const std::string& name() const override { return name_; }
    Source& data() override;
    // Stored as it is: the bytes are the archive's own.
    bool verbatim() const override { return method_ == 0; }

private:
    // One header: its basic part into `basic_`, its extended ones passed
    // over. False with `why` when it is damaged or cut; `end` at the end
    // marker.
    bool header(bool& end, ScanFailure& why);

    Cursor in_;
    bool started_ = false;
    unsigned char basic_[2600] = {};
    std::size_t basicSize_ = 0;
    std::string name_;
    unsigned method_ = 0;
    CursorSpan raw_{in_};
    std::unique_ptr<ArjSource> decoded_;
    std::optional<Checked> checked_;
};

}  // namespace vorlane::unpack
