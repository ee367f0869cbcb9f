#include <QApplication>
#include <cstdio>

#include "app/application.h"
#include "app/display.h"
#include "app/form1.h"
#include "app/options.h"
#include "unpack/deep_scan.h"
#include "unpack/sandbox/worker.h"
#include "vorlane/version.h"

namespace {

// For --help and --version: exit 2 when the text cannot be written.
int print(const char* text) {
    const bool written = std::fputs(text, stdout) >= 0;
    return written && std::fflush(stdout) == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Before any thread or Qt object: the parent of the processes that
    // read archives with libarchive, forked while this process is small.
    vorlane::unpack::startWorkerParent();
    // Before any window or display is touched.
    const WindowArguments arguments = parseWindowArguments(argc, argv);
    switch (arguments.action) {
        case WindowArguments::Action::Help: return print(WindowHelp);
        case WindowArguments::Action::Version: return print("vorlane " VORLANE_VERSION "\n");
        case WindowArguments::Action::UsageError:
            std::fprintf(stderr, "vorlane: %s\nTry 'vorlane --help'.\n", arguments.message.c_str());
            return 2;
        case WindowArguments::Action::Run: break;
    }
    // Without a display the toolkit would abort; one plain line instead.
    if (const std::string problem = displayProblem(argc, argv); !problem.empty()) {
        std::fprintf(stderr, "vorlane: cannot open a window: %s\n", problem.c_str());
        return 1;
    }

    QApplication app(argc, argv);
    vorlane::unpack::useLocaleForNames();
    setUpApplication();

    Form1 window;  // built hidden; its Load step has already run
    // `vorlane FILE` starts with FILE chosen; nothing is scanned yet.
    if (!arguments.file.empty()) window.chooseFile(QString::fromLocal8Bit(arguments.file.c_str()));
    window.show();
    const int status = QApplication::exec();
    // Whatever a worker is doing, it ends with the window.
    vorlane::unpack::stopWorkers();
    return status;
}
