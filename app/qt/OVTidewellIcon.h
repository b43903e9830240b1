#pragma once

#include <QIcon>

// Tidewell's icon for its windows, so that a task bar shows it beside the window: the icon the
// package installs in the desktop's icon theme ("com.orvane.tidewell", drawn at any size), or
// the tray's image carried inside the program where no theme has it.
QIcon ovu_tidewellIcon();
