#include <QApplication>
#include <QIcon>

#include "app/form1.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vorlane"));
    QApplication::setOrganizationName(QStringLiteral("Quennet"));
    QApplication::setApplicationVersion(QStringLiteral("1.00"));
    QGuiApplication::setDesktopFileName(QStringLiteral("net.quennet.Vorlane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/vorlane/icon.png")));

    Form1 window;
    window.show();
    return QApplication::exec();
}
