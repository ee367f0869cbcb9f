// The names of --files-from: one a line, or NUL-separated as find -print0
// writes them, read as they come so that a scan can start before the list
// is complete.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vorlane::cli {

class NameList {
public:
    NameList() = default;
    ~NameList();
    NameList(const NameList&) = delete;
    NameList& operator=(const NameList&) = delete;

    // Opens the list ("-" for standard input); false with the reason in
    // error().
    bool open(const std::string& path, bool nulSeparated);
    // Waits until at least one more name is in, or the list ends, then adds
    // to `names` all the whole names read so far, at most `most`. False
    // once the list is done: at its end, or on a read error (see error()).
    // Empty names are left out.
    bool next(std::vector<std::string>& names, std::size_t most);
    // Why the list could not be opened or read to its end; empty if it was.
    const std::string& error() const { return error_; }

private:
    void close();
    int fd_ = -1;  // -1 once the list has ended
    bool own_ = false;
    char separator_ = '\n';
    std::string pending_;  // read, not yet a whole name
    std::string error_;
};

}  // namespace vorlane::cli
