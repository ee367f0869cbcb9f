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
    // Passed over below the folders, by kind.
    std::uint64_t excluded = 0;          // names skipped by --exclude
    std::uint64_t linksNotFollowed = 0;  // links, without -L
    std::uint64_t loops = 0;             // folders that are one holding them
    std::uint64_t specialFiles = 0;      // FIFOs, devices and sockets
    std::uint64_t pseudoFilesystems = 0;  // folders on proc, sysfs and their kind
    std::uint64_t otherFilesystems = 0;   // folders not entered for --one-file-system
    std::uint64_t noFiles = 0;  // folder operands below which no file was scanned

    void add(const ScanResult& result);
};

class Report {
public:
    enum class Form { Text, NullSeparated, Json };
    virtual ~Report() = default;
    // One line for one result; `sha256` when checksums are asked for (empty
    // when the file's could not be taken).
    virtual void result(std::string_view path, const ScanResult& result, const std::string& sha256) = 0;
    // The end of the run: a summary line, for the forms that have one.
    virtual void finish(const Totals& totals) = 0;

    // With `sha256`, each result carries its file's checksum: in text, before
    // the name as sha256sum prints it (64 "-" when there is none); in JSON,
    // as a "sha256" field (null when there is none).
    static std::unique_ptr<Report> make(Form form, Output& out, bool sha256 = false);
};

// A name as JSON holds it: {"text": NAME} when it is valid UTF-8, or else
// {"bytes": the base64 of its bytes}, so no name needs unescaping.
std::string jsonName(std::string_view name);

// The JSON Lines object of one result, or of the summary.
std::string jsonResult(std::string_view path, const ScanResult& result, const std::string* sha256 = nullptr);
std::string jsonSummary(const Totals& totals);

// A byte count for people: "812 B", "15.2 MiB".
std::string humanBytes(double bytes);

// The --stats summary: lines for stderr, in the style of the program's other
// messages.
std::string statsText(const Totals& totals);

}  // namespace vorlane::cli
