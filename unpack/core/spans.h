// Stretches of a file, [begin, end) each, joined where they meet or
// overlap: what readers have covered of it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>

namespace vorlane::unpack {

class Spans {
public:
    void add(std::uint64_t begin, std::uint64_t end) {
        if (begin >= end) return;
        auto at = spans_.upper_bound(begin);
        if (at != spans_.begin() && std::prev(at)->second >= begin) {
            --at;
            begin = at->first;
        }
        while (at != spans_.end() && at->first <= end) {
            end = std::max(end, at->second);
            at = spans_.erase(at);
        }
        spans_.emplace(begin, end);
    }
    // Whether a stretch holds `offset`.
    bool holds(std::uint64_t offset) const { return reach(offset) > offset; }
    // Where the stretch that holds `offset` ends; `offset` itself when none does.
    std::uint64_t reach(std::uint64_t offset) const {
        auto at = spans_.upper_bound(offset);
        if (at == spans_.begin()) return offset;
        --at;
        return at->second > offset ? at->second : offset;
    }
    // Where the first stretch after `offset` begins, or `limit` when none does before it.
    std::uint64_t nextAfter(std::uint64_t offset, std::uint64_t limit) const {
        auto at = spans_.upper_bound(offset);
        return at == spans_.end() ? limit : std::min(limit, at->first);
    }

private:
    std::map<std::uint64_t, std::uint64_t> spans_;  // begin to end
};

}  // namespace vorlane::unpack
