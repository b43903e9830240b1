#pragma once

#include <QIcon>
#include <QString>

// A picture the program carries (a PNG among its resources, such as ":/TrayIcon.png") as an
// icon. It is read as the PNG it is: a reader left to find a file's format by itself asks every
// image plugin of the system, which loads each of them for the life of the process.
QIcon ovu_carriedIcon(const QString& resource);

// Tidewell's icon for its windows, so that a task bar shows it beside the window: the tray's
// image carried inside the program, the picture the package also installs in the desktop's icon
// theme as "com.orvane.tidewell".
QIcon ovu_tidewellIcon();
