#include "cli/exclude.h"

#include <fnmatch.h>

namespace vorlane::cli {
namespace {

// The names of a path, empty ones ("a//b", a leading or trailing "/") left out.
std::vector<std::string_view> namesOf(std::string_view path) {
    std::vector<std::string_view> names;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        if (!name.empty()) names.push_back(name);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return names;
}

bool nameMatches(const std::string& glob, std::string_view name) {
    return ::fnmatch(glob.c_str(), std::string(name).c_str(), 0) == 0;
}

// Matches names against pattern parts, "**" standing for any run of names:
// the usual wildcard match, a name to a character, with one point to come
// back to, so it takes a loop and no recursion.
bool partsMatch(const std::vector<std::string>& parts, const std::vector<std::string_view>& names) {
    std::size_t p = 0, n = 0;
    std::size_t starPart = parts.size(), starName = 0;
    while (n < names.size()) {
        if (p < parts.size() && parts[p] == "**") {
            starPart = p++;
            starName = n;
        } else if (p < parts.size() && nameMatches(parts[p], names[n])) {
            ++p;
            ++n;
        } else if (starPart < parts.size()) {
            p = starPart + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (p < parts.size() && parts[p] == "**") ++p;
    return p == parts.size();
}

}  // namespace

bool Excludes::add(std::string_view text) {
    Pattern pattern;
    while (!text.empty() && text.back() == '/') {
        pattern.foldersOnly = true;
        text.remove_suffix(1);
    }
    if (text.empty()) return false;
    pattern.path = text.find('/') != std::string_view::npos;
    if (pattern.path) {
        for (const std::string_view name : namesOf(text)) pattern.parts.emplace_back(name);
        paths_ = true;
    } else {
        pattern.parts.emplace_back(text);
    }
    patterns_.push_back(std::move(pattern));
    return true;
}

bool Excludes::matches(std::string_view name, std::string_view below, bool folder) const {
    std::vector<std::string_view> names;
    for (const Pattern& pattern : patterns_) {
        if (pattern.foldersOnly && !folder) continue;
        if (!pattern.path) {
            if (nameMatches(pattern.parts.front(), name)) return true;
            continue;
        }
        if (names.empty()) names = namesOf(below);
        if (partsMatch(pattern.parts, names)) return true;
    }
    return false;
}

}  // namespace vorlane::cli
