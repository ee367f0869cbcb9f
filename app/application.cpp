#include "app/application.h"

#include <QApplication>
#include <QIcon>

void setUpApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("Vorlane"));
    QCoreApplication::setOrganizationName(QStringLiteral("Quennet"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.00"));
    QGuiApplication::setDesktopFileName(ApplicationId);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/vorlane/icon.png")));
}

QString fileFromArguments(const QStringList& arguments) { return arguments.size() > 1 ? arguments.at(1) : QString(); }
