/*
 * Fills Qt's process-wide application properties through static setters, taking the desktop file
 * name from the shared ApplicationId constant and the icon from the program's compiled-in
 * resources.
 */
#include "app/application.h"

#include <QApplication>
#include <QIcon>

#include "vorlane/version.h"

void setUpApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("Vorlane"));
    QCoreApplication::setOrganizationName(QStringLiteral("Quennet"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VORLANE_VERSION));
    QGuiApplication::setDesktopFileName(ApplicationId);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/vorlane/icon.png")));
}

