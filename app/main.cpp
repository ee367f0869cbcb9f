#include <QApplication>

#include "app/application.h"
#include "app/form1.h"
#include "unpack/deep_scan.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    vorlane::unpack::useLocaleForNames();
    setUpApplication();

    Form1 window;  // built hidden; its Load step has already run
    // `vorlane FILE` starts with FILE chosen; further arguments are ignored.
    const QString file = fileFromArguments(QCoreApplication::arguments());
    if (!file.isEmpty()) window.chooseFile(file);
    window.show();
    return QApplication::exec();
}
