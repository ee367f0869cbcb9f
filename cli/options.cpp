/*
 * Turns the program's arguments into a CommandLine, or into one message saying what is wrong with
 * them. getopt_long splits the arguments by the two option tables, a switch stores each option,
 * and values go through strict number and size parsers that accept the whole text or nothing. The
 * first problem ends parsing, so the CommandLine may then be half filled and is not to be used.
 * Checks that involve several options run only after all of them are read, so the order of the
 * options does not matter to them.
 */
#include "cli/options.h"

#include <getopt.h>

#include <charconv>
#include <cstring>
#include <string_view>

namespace vorlane::cli {

// The ranges and defaults are written out by hand here, so a bound changed in parseCommandLine,
// such as the 1024 threads of -j, has to be changed in this text as well.
const char* const kUsage =
    "usage: vorlane-scan [OPTION]... [--] FILE...\n"
    "Scans each FILE, and what is packed inside it, for a flash device path\n"
    "(\"flash\", any one byte, \":/\").\n"
    "\n"
    "  -r, --recursive         scan every regular file below each folder\n"
    "  -L, --follow            with -r, follow links below folders too, never\n"
    "                          round a cycle\n"
    "      --one-file-system   with -r, stay on each folder's own filesystem\n"
    "      --exclude GLOB      with -r, skip names below a folder that match GLOB\n"
    "                          (as the shell matches a name), or with a \"/\" the\n"
    "                          path below the folder (\"**\" for any folders);\n"
    "                          may be repeated\n"
    "      --files-from LIST   also scan the files named in LIST, one a line, or\n"
    "                          with -0 NUL-separated; LIST - is standard input\n"
    "  -0, --null              print each file's name unchanged and end it with a\n"
    "                          NUL byte instead of \": \"\n"
    "  -j, --jobs N            use N threads, 1 to 1024 (default: the processors\n"
    "                          this process may use); also -jN, --jobs=N\n"
    "      --no-unpack         scan the stored bytes only, not inside archives and\n"
    "                          compressed files\n"
    "      --max-nesting N     follow archives inside archives N levels deep\n"
    "                          (default 16)\n"
    "      --max-unpacked SIZE unpack at most SIZE bytes from one file (default 16G)\n"
    "      --max-memory SIZE   let all decoders together use at most SIZE (default 1G)\n"
    "      --max-stall SECONDS end an archive reader that has read nothing new\n"
    "                          for SECONDS (default 10); what it read is damaged\n"
    "      --sha256            print each file's SHA-256 before its name, taken from\n"
    "                          the same read as the scan\n"
    "  -q, --quiet             print only detections and failures; the exit\n"
    "                          status is the same\n"
    "      --json              write JSON Lines: one object a result, then a summary\n"
    "      --line-buffered     write each line out as soon as it is known\n"
    "      --stats             after the results, write a summary on stderr\n"
    "      --progress          keep a progress line on stderr from the start, even\n"
    "                          when it is not a terminal (by default: on a\n"
    "                          terminal, once a run has lasted a second)\n"
    "      --no-progress       no progress line (the default when stderr is not a\n"
    "                          terminal)\n"
    "  -h, --help              show this help\n"
    "      --version           show the version\n"
    "\n"
    "SIZE is a number of bytes, or of K, M, G or T (powers of 1024). FILE - is\n"
    "standard input, e.g. curl -s URL | vorlane-scan -; a FIFO or a character\n"
    "device named as a FILE is read the same way. Long options may be shortened\n"
    "while they stay unambiguous.\n"
    "\n"
    "Each file gets one line: NAME: FLASH ACCESS DETECTED! (offset N), NAME: No\n"
    "Suspicious Code Detected: File is Safe., or NAME: Scan Failed: REASON. Inside\n"
    "an archive, \"in MEMBER\" follows, nested members joined by \"//\".\n"
    "Control bytes, backslashes and Unicode line breaks in names are printed as\n"
    "\\n, \\t, \\r, \\\\ or \\xHH. Links, FIFOs, devices and sockets below a folder,\n"
    "and folders on proc, sysfs and the like, are skipped and counted by --stats.\n"
    "\n"
    "Exit status: 1 if flash access was detected in any file, otherwise 2 if any\n"
    "file could not be scanned, a folder held no file to scan, the output could\n"
    "not be written or the command line was wrong, otherwise 0.\n";

namespace {

// Values for options without a short letter start at 256, above every value a char letter can
// have, so one switch can tell both kinds apart.
enum LongOnly : int {
    kNoUnpack = 256,
    kMaxNesting,
    kMaxUnpacked,
    kMaxMemory,
    kMaxStall,
    kExclude,
    kFilesFrom,
    kOneFileSystem,
    kSha256,
    kJson,
    kLineBuffered,
    kStats,
    kProgress,
    kNoProgress,
    kVersion,
};

// The leading colon makes getopt return ':' for a missing value and '?' for other errors; without
// it both would come back as '?'. The colon after j says that it takes a value.
constexpr const char* kShort = ":0hj:qrL";

// An option that also has a short form returns that letter, so both spellings reach the same case.
// The null entry at the end stops getopt_long and the loop in longOptionProblem, and has to stay
// last.
constexpr option kLong[] = {
    {"recursive", no_argument, nullptr, 'r'},
    {"follow", no_argument, nullptr, 'L'},
    {"one-file-system", no_argument, nullptr, kOneFileSystem},
    {"exclude", required_argument, nullptr, kExclude},
    {"files-from", required_argument, nullptr, kFilesFrom},
    {"null", no_argument, nullptr, '0'},
    {"jobs", required_argument, nullptr, 'j'},
    {"no-unpack", no_argument, nullptr, kNoUnpack},
    {"max-nesting", required_argument, nullptr, kMaxNesting},
    {"max-unpacked", required_argument, nullptr, kMaxUnpacked},
    {"max-memory", required_argument, nullptr, kMaxMemory},
    {"max-stall", required_argument, nullptr, kMaxStall},
    {"sha256", no_argument, nullptr, kSha256},
    {"quiet", no_argument, nullptr, 'q'},
    {"json", no_argument, nullptr, kJson},
    {"line-buffered", no_argument, nullptr, kLineBuffered},
    {"stats", no_argument, nullptr, kStats},
    {"progress", no_argument, nullptr, kProgress},
    {"no-progress", no_argument, nullptr, kNoProgress},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// Accepts only text that is a number from its first byte to its last, within least and most: "8"
// passes, while "", " 8", "+8" and "8x" fail. A number that fits the type but lies out of range
// has already been stored in value when this returns false, so callers must not use value after a
// failure.
template <typename Number>
bool parseNumber(const std::string& text, Number& value, Number least, Number most) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && p == end && !text.empty() && value >= least && value <= most;
}

// What getopt_long found wrong with a long option, said as this program
// says it: getopt's own messages name the program by its path.
std::string longOptionProblem(std::string_view arg, bool missingValue) {
    // Drops the two dashes and anything from "=" on: in "--jobs=4" the "=" is at 6, so 4
    // characters from position 2 give "jobs".
    const std::string_view name = arg.substr(2, arg.find('=') == std::string_view::npos ? arg.npos : arg.find('=') - 2);
    std::vector<const option*> matches;
    // Repeats getopt_long's matching to find out why it refused the option. An exact name wins
    // over all prefixes; otherwise each option that begins with the text is kept, so "--max"
    // collects four candidates.
    for (const option* o = kLong; o->name != nullptr; ++o) {
        if (std::string_view(o->name) == name) {
            matches.assign(1, o);
            break;
        }
        if (std::string_view(o->name).substr(0, name.size()) == name) matches.push_back(o);
    }
    if (matches.size() > 1) {
        std::string text = "option '--" + std::string(name) + "' is ambiguous; possibilities:";
        for (const option* o : matches) text += std::string(" '--") + o->name + "'";
        return text;
    }
    // From here at most one option matches. If the name itself was good, the fault lies in the
    // value: either it is missing, as in "--jobs" at the end of the line, or it was given to an
    // option that takes none, as in "--json=1".
    if (matches.empty()) return "unknown option '" + std::string(arg) + "'";
    const std::string full = std::string("--") + matches.front()->name;
    if (missingValue) return "option '" + full + "' needs a value";
    return "option '" + full + "' takes no value";
}

}  // namespace

// Reads digits with at most one unit letter after them: "16G" gives 16 shifted left by 30, or
// 17179869184. As in parseNumber, bytes may have been written even when the result is false.
bool parseSize(const std::string& text, std::uint64_t& bytes) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, bytes);
    if (ec != std::errc() || p == text.data()) return false;
    if (p == end) return true;
    // Only one character may follow the digits, so "1KB" is refused.
    if (p + 1 != end) return false;
    static constexpr std::string_view kUnits = "KMGT";
    // Clearing bit 0x20 turns a lower-case letter into its capital, so "k" and "K" are the same
    // unit.
    const std::size_t unit = kUnits.find(static_cast<char>(*p & ~0x20));
    if (unit == std::string_view::npos) return false;
    // The position in kUnits gives the power of 1024: K at 0 shifts by 10, T at 3 by 40.
    const unsigned shift = 10 * static_cast<unsigned>(unit + 1);
    // Refuses a size whose top bits the shift would push out: 16777215T still fits in 64 bits,
    // 16777216T does not.
    if (bytes > (~std::uint64_t{0} >> shift)) return false;
    bytes <<= shift;
    return true;
}

// Returns an empty string on success, otherwise the message to show. Options are applied from left
// to right, so the last of --progress and --no-progress wins, and --help or --version returns at
// once, before later arguments or the checks at the end are looked at.
std::string parseCommandLine(int argc, char* argv[], CommandLine& line) {
    ::opterr = 0;  // the messages are this program's own
    ::optind = 0;  // a fresh start, as glibc has it
    for (;;) {
        // Kept for the error case below, which needs to know whether getopt moved past an argument
        // in this call.
        const int previous = ::optind;
        const int c = ::getopt_long(argc, argv, kShort, kLong, nullptr);
        if (c == -1) break;
        // optarg is null for an option without a value, and a std::string must not be built from
        // null.
        const std::string value = ::optarg != nullptr ? ::optarg : "";
        switch (c) {
            case 'r': line.recursive = true; break;
            case 'L': line.followLinks = true; break;
            case kOneFileSystem: line.oneFileSystem = true; break;
            case '0': line.nullSeparated = true; break;
            case 'q': line.quiet = true; break;
            case kJson: line.json = true; break;
            case kStats: line.stats = true; break;
            case kSha256: line.sha256 = true; break;
            case kLineBuffered: line.lineBuffered = true; break;
            case kNoUnpack: line.unpack = false; break;
            case kProgress: line.progress = CommandLine::ShowProgress::Always; break;
            case kNoProgress: line.progress = CommandLine::ShowProgress::Never; break;
            case 'h': line.action = CommandLine::Action::Help; return {};
            case kVersion: line.action = CommandLine::Action::Version; return {};
            case 'j':
                if (!parseNumber(value, line.threads, 1u, 1024u)) {
                    return "'" + value + "' is not a thread count from 1 to 1024";
                }
                break;
            case kExclude:
                if (!line.exclude.add(value)) return "option '--exclude' needs a pattern";
                break;
            case kFilesFrom:
                if (value.empty()) return "option '--files-from' needs a file";
                line.filesFrom = value;
                break;
            case kMaxNesting: {
                // Parsed into a local first, so that the optional in line is set only by a valid
                // value. Zero is a valid depth and differs from an unset one, for which main
                // leaves the default limit in place.
                unsigned levels = 0;
                if (!parseNumber(value, levels, 0u, 1000u)) return "'" + value + "' is not a nesting depth from 0 to 1000";
                line.maxNesting = levels;
                break;
            }
            case kMaxStall: {
                unsigned seconds = 0;
                if (!parseNumber(value, seconds, 1u, 86400u)) {
                    return "'" + value + "' is not a number of seconds from 1 to 86400";
                }
                line.maxStallSeconds = seconds;
                break;
            }
            // Both sizes share the parsing and the message; c then picks the field to set.
            case kMaxUnpacked:
            case kMaxMemory: {
                std::uint64_t bytes = 0;
                if (!parseSize(value, bytes)) return "'" + value + "' is not a size (a number, or one with K, M, G or T)";
                (c == kMaxUnpacked ? line.maxUnpacked : line.maxMemory) = bytes;
                break;
            }
            case ':':
            case '?': {
                // The argument getopt has just passed, or is still in for a
                // bundle of short options, whose letter is then in optopt.
                const int at = ::optind > previous ? ::optind - 1 : previous;
                // With "--max 3" getopt has moved past "--max", so the argument before optind is
                // the culprit. In "-xr" it is still inside the word after the unknown x, and the
                // letter comes from optopt instead. The bounds check keeps argv from being read
                // outside its range.
                const std::string_view arg = at > 0 && at < argc ? argv[at] : "";
                if (arg.substr(0, 2) == "--") return longOptionProblem(arg, c == ':');
                const std::string option = std::string("-") + static_cast<char>(::optopt);
                return c == ':' ? "option '" + option + "' needs a value" : "unknown option '" + option + "'";
            }
            default: return "unknown option";
        }
    }
    // By default glibc's getopt_long moves operands behind the options as it goes, so for "a -r b"
    // both a and b are found here, along with everything after "--".
    for (int i = ::optind; i < argc; ++i) line.operands.emplace_back(argv[i]);
    if (line.action != CommandLine::Action::Scan) return {};
    // A list alone is enough, even if it later turns out to hold no names.
    if (line.operands.empty() && !line.filesFrom) return "no file given";
    // The output has a single form, and main would choose JSON and ignore -0 there. This also
    // rules out JSON output together with a NUL-separated list.
    if (line.json && line.nullSeparated) return "--json and -0 cannot be used together";
    // Standard input can be read only once, so it cannot supply both the names and the bytes of a
    // file to scan. An unset filesFrom compares unequal to "-" and skips the check.
    if (line.filesFrom == "-") {
        for (const std::string& operand : line.operands) {
            if (operand == "-") return "standard input cannot be both the list of --files-from and a FILE";
        }
    }
    return {};
}

}  // namespace vorlane::cli
