// The window program's command line, read before any window or display is
// touched, so that --help and --version work anywhere.
#pragma once

#include <string>

struct WindowArguments {
    enum class Action { Run, Help, Version, UsageError } action = Action::Run;
    std::string file;     // for Run: the file to start with, or empty
    std::string message;  // for UsageError
};

// Reads argv. Options of Qt's own (-style, -platform and the like) are left
// for the toolkit; `--` ends the options.
WindowArguments parseWindowArguments(int argc, const char* const* argv);

extern const char* const WindowHelp;
