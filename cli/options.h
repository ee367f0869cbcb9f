// vorlane-scan's command line, read with getopt_long as GNU programs read
// theirs: short options bundle (-rq, -j4), long ones may be shortened while
// they stay unambiguous, options and files may come in any order, and "--"
// ends the options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/exclude.h"

namespace vorlane::cli {

struct CommandLine {
    enum class Action { Scan, Help, Version } action = Action::Scan;
    enum class ShowProgress { IfTerminal, Always, Never } progress = ShowProgress::IfTerminal;
    bool recursive = false;
    bool followLinks = false;
    bool oneFileSystem = false;
    bool nullSeparated = false;
    bool json = false;
    bool stats = false;
    bool quiet = false;
    bool lineBuffered = false;
    bool sha256 = false;
    bool unpack = true;
    unsigned threads = 0;  // 0: the default for this machine
    std::optional<unsigned> maxNesting;
    std::optional<std::uint64_t> maxUnpacked;
    std::optional<std::uint64_t> maxMemory;
    std::optional<unsigned> maxStallSeconds;
    Excludes exclude;
    std::optional<std::string> filesFrom;  // "-" for standard input
    std::vector<std::string> operands;
};

// Reads the arguments into `line`. Returns the message of a usage error,
// or an empty string.
std::string parseCommandLine(int argc, char* argv[], CommandLine& line);

// The --help text.
extern const char* const kUsage;

// A byte count: digits, then K, M, G or T for powers of 1024.
bool parseSize(const std::string& text, std::uint64_t& bytes);

}  // namespace vorlane::cli
