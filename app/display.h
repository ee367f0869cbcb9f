// Whether the window can be shown at all, looked at before the toolkit is
// started: without a display it would end the program with an abort.
#pragma once

#include <string>

// Empty when a display is there to use, or when the toolkit is told where
// to draw (QT_QPA_PLATFORM, -platform, -display). Otherwise why not, e.g.
// "no display (DISPLAY or WAYLAND_DISPLAY is not set)".
std::string displayProblem(int argc, const char* const* argv);
