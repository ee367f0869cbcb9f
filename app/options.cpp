/*
 * Reads the arguments once, from left to right, and returns at the first help, version or usage
 * error, so `--help --bogus` shows the help while `--bogus --help` is an error. What is left is at
 * most one FILE. Qt's options are recognised here only to be stepped over: argv is never changed,
 * so the toolkit still finds them there.
 */
#include "app/options.h"

#include <string_view>

const char* const WindowHelp =
    "usage: vorlane [--] [FILE]\n"
    "Opens the Vorlane window, which scans a file, and what is packed inside it,\n"
    "for a flash device path (\"flash\", any one byte, \":/\").\n"
    "\n"
    "  FILE       start with FILE in the file box; nothing is scanned until\n"
    "             Scan File is pressed\n"
    "  -h, --help show this help\n"
    "  --version  show the version\n"
    "\n"
    "The window needs a graphical session: DISPLAY or WAYLAND_DISPLAY set to a\n"
    "display that can be reached.\n"
    "\n"
    "Exit status: 0; 1 when no window can be opened; 2 for a wrong command line.\n";

namespace {

// Qt's own options: those that take a value, and those that do not.
constexpr std::string_view kQtWithValue[] = {"-platform", "-platformpluginpath", "-platformtheme", "-plugin",
                                             "-qwindowgeometry", "-qwindowicon", "-qwindowtitle", "-session",
                                             "-style", "-stylesheet", "-display", "-geometry", "-title", "-name"};
constexpr std::string_view kQtFlags[] = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};

}  // namespace

WindowArguments parseWindowArguments(int argc, const char* const* argv) {
    WindowArguments parsed;
    bool optionsDone = false;
    bool haveFile = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A lone "-" and an empty argument are shorter than two characters, so both count as FILE.
        // An empty one leaves `file` empty but still uses up the single place.
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            // The window scans one file: a second one is a mistake to say,
            // not one to pass over.
            if (haveFile) {
                parsed.action = WindowArguments::Action::UsageError;
                parsed.message = "only one FILE may be given; '" + std::string(arg) + "' is a second";
                return parsed;
            }
            parsed.file = std::string(arg);
            haveFile = true;
            continue;
        }
        if (arg == "--") {
            // From here a leading dash means nothing: `-- --help` chooses a file named "--help".
            optionsDone = true;
        } else if (arg == "--help" || arg == "-h") {
            parsed.action = WindowArguments::Action::Help;
            return parsed;
        } else if (arg == "--version") {
            parsed.action = WindowArguments::Action::Version;
            return parsed;
        } else {
            bool qt = false;
            for (const std::string_view option : kQtWithValue) {
                if (arg == option) {
                    qt = true;
                    // Stepping over the value keeps `-style fusion` from taking "fusion" as FILE.
                    // If the value is absent, i passes argc and the loop ends.
                    ++i;  // its value
                } else if (arg.substr(0, option.size() + 1) == std::string(option) + "=") {
                    // The value is in the same argument, so i stays. Comparing up to and including
                    // "=" keeps "-stylesheet=x" from matching "-style".
                    qt = true;
                }
            }
            for (const std::string_view option : kQtFlags) qt = qt || arg == option;
            if (!qt) {
                parsed.action = WindowArguments::Action::UsageError;
                parsed.message = "unknown option '" + std::string(arg) + "'";
                return parsed;
            }
        }
    }
    return parsed;
}
