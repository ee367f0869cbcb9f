// The lines vorlane-scan prints, and noticing when they cannot be written.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "scan/escape.h"
#include "scan/scan_file.h"

namespace vorlane::cli {

// The members of an archive that a result lies in, outermost first, each
// escaped, joined by "//".
std::string memberChain(const std::vector<std::string>& members);

// "NAME: VERDICT\n", or with nullSeparated "NAME\0VERDICT\n" with the name's
// bytes unchanged.
std::string resultLine(std::string_view name, const ScanResult& result, bool nullSeparated);

// Writes to a stream and remembers the first failure. After a failure
// nothing more is written.
class Output {
public:
    explicit Output(std::FILE* stream) : stream_(stream) {}
    void write(std::string_view text);
    // Writes out what is buffered, for output that is to be seen at once.
    void flush();
    // Flushes and closes the stream. On any failure so far, says so once on
    // stderr ("vorlane-scan: write error: REASON") and returns false.
    bool finish();

private:
    void fail(int err);
    std::FILE* stream_;
    int error_ = 0;
};

}  // namespace vorlane::cli
