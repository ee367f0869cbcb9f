// Ctrl-C and kill: the signals that end a run are taken by one thread of
// their own, which stops the progress line, clears it, and then ends the
// program of the same signal, so its caller sees the usual status (130,
// 143). No other thread ever runs on a signal, so nothing can write the
// line again after it is cleared.
#pragma once

#include "cli/progress.h"

namespace vorlane::cli {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// started after it, and starts the thread that takes them. A signal the
// caller ignores (as nohup does) stays ignored. To be called before any
// other thread starts; false when the thread cannot start, and the signals
// then end the program at once, as by default.
bool takeEndingSignals();

// The line the signal thread clears, for as long as it is set; null for none.
void clearOnEndingSignal(TerminalLine* line);

}  // namespace vorlane::cli
