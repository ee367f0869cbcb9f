#include <QApplication>

#include "app/application.h"
#include "app/form1.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    setUpApplication();

    Form1 window;  // built hidden; its Load step has already run
    // `vorlane FILE` starts with FILE chosen; further arguments are ignored.
    const QStringList args = QCoreApplication::arguments();
    if (args.size() > 1 && !args.at(1).isEmpty()) window.chooseFile(args.at(1));
    window.show();
    return QApplication::exec();
}
