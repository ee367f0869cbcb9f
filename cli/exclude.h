// The --exclude patterns of a walk. One without "/" is matched against a
// name in its folder, as the shell matches it; one with "/" against the
// path below the operand, a name at a time, as ripgrep's globs are: "*",
// "?" and "[...]" never match a "/", and a name "**" matches any number of
// folders, none included. A leading "/" only says the pattern starts at the
// operand, where it always does; a trailing "/" matches folders only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorlane::cli {

class Excludes {
public:
    // False for a pattern that can match nothing ("", "/").
    bool add(std::string_view pattern);
    bool empty() const { return patterns_.empty(); }
    // Whether any pattern needs the path below the operand.
    bool needPaths() const { return paths_; }
    // Whether the entry `name`, at `below` (its path below the operand,
    // ending in the name; only looked at when needPaths()), is excluded.
    bool matches(std::string_view name, std::string_view below, bool folder) const;

private:
    struct Pattern {
        std::vector<std::string> parts;  // one name for a name pattern
        bool path = false;
        bool foldersOnly = false;
    };
    std::vector<Pattern> patterns_;
    bool paths_ = false;
};

}  // namespace vorlane::cli
