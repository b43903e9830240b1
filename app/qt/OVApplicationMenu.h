#pragma once

#include <functional>

class QMenu;

// What the application menu offers. Linux desktops have no menu of the application in a global
// bar: the registration window carries it in its menu bar, and the tray item's menu carries it
// below "Open" while no window is open.
struct OVApplicationActions {
  std::function<void()> about;
  std::function<void()> checkForUpdates;
  std::function<void()> hide;
  std::function<void()> quit;
};

// Adds "About Tidewell", "Check for Updates", "Hide Tidewell" and "Quit Tidewell" to `menu`.
void ovu_addApplicationActions(QMenu* menu, const OVApplicationActions& actions);
