/*
 * Reads a list of names block by block and hands them out in batches. Opening fixes the separator
 * and the descriptor; each call to next then cuts whole names out of pending_ and reads more only
 * when it has none to give. A descriptor of -1 marks the end of the list.
 */
#include "cli/name_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "scan/file_read.h"

namespace vorlane::cli {

NameList::~NameList() { close(); }

bool NameList::open(const std::string& path, bool nulSeparated) {
    separator_ = nulSeparated ? '\0' : '\n';
    if (path == "-") {
        fd_ = STDIN_FILENO;
        return true;
    }
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    own_ = true;
    return true;
}

void NameList::close() {
    if (own_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    own_ = false;
}

bool NameList::next(std::vector<std::string>& names, std::size_t most) {
    const std::size_t before = names.size();
    char buffer[64 * 1024];
    for (;;) {
        // The whole names read so far.
        std::size_t start = 0;
        // A name cut by the end of a block waits in pending_ for its separator: "a\nbc" yields "a"
        // and keeps "bc".
        for (std::size_t end; names.size() - before < most && (end = pending_.find(separator_, start)) != pending_.npos;
             start = end + 1) {
            if (end > start) names.emplace_back(pending_, start, end - start);
        }
        pending_.erase(0, start);
        // Tested before reading, so names already in hand do not wait on a slow pipe.
        if (names.size() > before) return true;
        if (fd_ < 0) {
            // At the end, the last name needs no separator after it.
            if (pending_.empty()) return false;
            names.push_back(std::move(pending_));
            pending_.clear();
            return true;
        }
        const ssize_t got = readOnce(fd_, buffer, sizeof buffer, kAtCurrentOffset);
        if (got < 0) {
            error_ = std::strerror(errno);
            // The unfinished name is dropped, as half a name could match another file.
            pending_.clear();
            close();
            return false;
        }
        if (got == 0) close();
        else pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace vorlane::cli
