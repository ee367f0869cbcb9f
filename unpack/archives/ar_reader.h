// A reader for ar archives (static libraries, Debian packages) as they come:
// GNU's table of long names and BSD's names in the data, within the limits
// libarchive keeps (a table of 1 GiB, a name of 1 MiB), and its numbers
// read as it reads them.
#pragma once

#include <cstdint>
#include <string>

#include "scan/scan_file.h"
#include "unpack/archives/entry_reader.h"
#include "unpack/core/budget.h"
#include "unpack/core/cursor.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

class ArReader : public EntryReader {
public:
    // The table of long names and a long name are charged to `memory`.
    ArReader(Source& source, MemoryChain& memory) : in_(source), held_(memory) {}

    // Fatal where the bytes could not be had or a header is damaged.
    Next next(ScanFailure& why) override;
    const std::string& name() const override { return name_; }
    Source& data() override { return data_; }
    bool verbatim() const override { return true; }

private:
    Cursor in_;
    Reservation held_;
    bool started_ = false;
    std::uint64_t padding_ = 0;
    std::string longNames_;  // GNU's "//" member
    std::string name_;
    CursorSpan data_{in_};
};

}  // namespace vorlane::unpack
