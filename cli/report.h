// What vorlane-scan writes for each result, in one of three forms, and the
// totals of a run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cli/output.h"
#include "scan/scan_file.h"

namespace vorlane::cli {

struct Totals {
    std::uint64_t files = 0;
    std::uint64_t detected = 0;
    std::uint64_t failed = 0;
    std::uint64_t safe = 0;
    std::uint64_t bytesRead = 0;      // of the files themselves
    std::uint64_t bytesUnpacked = 0;  // from inside them
    double elapsedSeconds = 0;
    unsigned threads = 1;  // that took part
    std::uint64_t excluded = 0;  // names skipped by --exclude

    void add(const ScanResult& result);
};

class Report {
public:
    enum class Form { Text, NullSeparated, Json };
    virtual ~Report() = default;
    // One line for one result.
    virtual void result(std::string_view path, const ScanResult& result) = 0;
    // The end of the run: a summary line, for the forms that have one.
    virtual void finish(const Totals& totals) = 0;

    static std::unique_ptr<Report> make(Form form, Output& out);
};

// A name as JSON holds it: {"text": NAME} when it is valid UTF-8, or else
// {"bytes": the base64 of its bytes}, so no name needs unescaping.
std::string jsonName(std::string_view name);

// The JSON Lines object of one result, or of the summary.
std::string jsonResult(std::string_view path, const ScanResult& result);
std::string jsonSummary(const Totals& totals);

// A byte count for people: "812 B", "15.2 MiB".
std::string humanBytes(double bytes);

// The --stats summary: lines for stderr, in the style of the program's other
// messages.
std::string statsText(const Totals& totals);

}  // namespace vorlane::cli
