// What the program tells the desktop about itself.
#pragma once

#include <QString>
#include <QStringList>

inline const QString ApplicationId = QStringLiteral("net.quennet.Vorlane");

// Names the application (name, organisation, version, desktop id) and sets
// its window icon, so the title bar and the task bar show it.
void setUpApplication();

