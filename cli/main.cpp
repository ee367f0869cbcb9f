// vorlane-scan: scans files for the flash device path form, one line each.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scan/scan_file.h"
#include "scan/status_log.h"

namespace {

namespace fs = std::filesystem;
using vorlane::ScanFailure;
using vorlane::ScanResult;
using vorlane::ScanVerdict;

constexpr const char* kUsage =
    "usage: vorlane-scan [-r] [--] FILE...\n"
    "Scans each FILE for a flash device path (\"flash\", any one byte, \":/\").\n"
    "\n"
    "  -r         scan every regular file below each folder; links inside folders are not followed\n"
    "  --help     show this help\n"
    "  --version  show the version\n"
    "\n"
    "Exit status: 1 if flash access was detected in any file, otherwise 2 if any\n"
    "file could not be scanned, otherwise 0.\n";

// One line of output: a file to scan, or a result already known.
struct Item {
    std::string path;
    std::optional<ScanResult> known;
};

ScanResult failure(ScanFailure why) { return {ScanVerdict::ScanFailed, 0, why}; }

std::string joinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Adds the regular files below `folder` in sorted order. Links and other
// kinds of file inside folders are passed over.
void walk(const std::string& folder, std::vector<Item>& items) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        items.push_back({folder, failure(vorlane::failureFromErrno(ec.value()))});
        return;
    }
    std::vector<std::pair<std::string, fs::file_type>> entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        entries.emplace_back(it->path().filename().string(), it->symlink_status(ec).type());
        if (ec) entries.back().second = fs::file_type::unknown;
    }
    if (ec) {
        items.push_back({folder, failure(ScanFailure::ReadError)});
        return;
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, type] : entries) {
        const std::string path = joinPath(folder, name);
        if (type == fs::file_type::directory) walk(path, items);
        else if (type == fs::file_type::regular) items.push_back({path, std::nullopt});
    }
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string lineFor(const Item& item, const ScanResult& r) {
    std::string line = item.path + ": " + vorlane::verdictMessage(r);
    if (r.verdict == ScanVerdict::FlashAccessDetected) line += " (offset " + std::to_string(r.offset) + ")";
    return line + "\n";
}

// Scans every item, on up to four threads when there are several (each holds
// one read buffer), and prints the
// lines in the order of the items as soon as each one's turn comes.
int scanAll(const std::vector<Item>& items) {
    std::vector<std::optional<ScanResult>> results(items.size());
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};

    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < items.size();) {
            const ScanResult r = items[i].known ? *items[i].known : vorlane::ScanFile(items[i].path);
            const std::lock_guard lock(mutex);
            results[i] = r;
            ready.notify_all();
        }
    };
    const std::size_t threads =
        std::min<std::size_t>(items.size() > 1 ? std::max(1u, std::thread::hardware_concurrency()) : 1, 4);
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    if (threads == 1) worker();

    bool detected = false, failed = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        ScanResult r;
        {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return results[i].has_value(); });
            r = *results[i];
        }
        detected = detected || r.verdict == ScanVerdict::FlashAccessDetected;
        failed = failed || r.verdict == ScanVerdict::ScanFailed;
        const std::string line = lineFor(items[i], r);
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    for (auto& t : pool) t.join();
    if (std::fflush(stdout) != 0) failed = true;
    return detected ? 1 : failed ? 2 : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    bool recursive = false;
    std::vector<std::string> operands;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
        } else if (arg == "--") {
            optionsDone = true;
        } else if (arg == "-r") {
            recursive = true;
        } else if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::puts("vorlane-scan 1.00");
            return 0;
        } else {
            std::fprintf(stderr, "vorlane-scan: unknown option '%s'\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }
    if (operands.empty()) {
        std::fprintf(stderr, "vorlane-scan: no file given\n%s", kUsage);
        return 2;
    }

    std::vector<Item> items;
    for (const auto& operand : operands) {
        if (recursive && isFolder(operand)) walk(operand, items);
        else items.push_back({operand, std::nullopt});
    }
    return scanAll(items);
}
