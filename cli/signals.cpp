/*
 * Waits for SIGINT and SIGTERM in a detached thread that clears the progress line and then ends
 * the process by the signal it took. lineMutex guards lineToClear, which clearOnEndingSignal sets
 * and that thread reads.
 */
#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

namespace vorlane::cli {
namespace {

std::mutex lineMutex;
TerminalLine* lineToClear = nullptr;

// sigwait took the signal while it was blocked, so it is given its default action, unblocked in
// this thread and raised again.
[[noreturn]] void endOf(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
    // Only a signal that does not end a process by default comes back.
    std::_Exit(128 + signal);
}

}  // namespace

bool takeEndingSignals() {
    sigset_t taken;
    sigemptyset(&taken);
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaddset(&taken, signal);
    }
    if (::pthread_sigmask(SIG_BLOCK, &taken, nullptr) != 0) return false;
    try {
        std::thread([taken] {
            int signal = 0;
            while (::sigwait(&taken, &signal) != 0) {
            }
            {
                // Held to the end: nothing may free the line meanwhile.
                lineMutex.lock();
                if (lineToClear != nullptr) lineToClear->stop();
            }
            endOf(signal);
        }).detach();
    } catch (const std::exception&) {
        ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
        return false;
    }
    return true;
}

// Pass null before the line is destroyed. Once the signal thread has the mutex, this call blocks
// until the process ends.
void clearOnEndingSignal(TerminalLine* line) {
    const std::lock_guard lock(lineMutex);
    lineToClear = line;
}

}  // namespace vorlane::cli
