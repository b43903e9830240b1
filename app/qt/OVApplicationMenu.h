#pragma once

#include <functional>

class QMenu;

// What the application menu offers. Linux desktops have no menu of the application in a global
// bar: the registration window carries it in its menu bar, and the tray item's menu carries it
// below "Open" while no window is open.
struct OVApplicationActions {
  std::function<void()> about;
  std::function<void()> checkForUpdates;
  // Whether "Check for Updates" can act now (a computer not enrolled has no agent to ask); asked
  // each time the menu opens. None: always.
  std::function<bool()> canCheckForUpdates;
  // None: no "Hide Tidewell" (the tray's menu shows only while no window is open to hide).
  std::function<void()> hide;
  // Whether hiding leaves a way back (Tidewell keeps running once its windows are closed); asked
  // each time the menu opens. None: always.
  std::function<bool()> canHide;
  std::function<void()> quit;
};

// Adds "About Tidewell", "Check for Updates", "Hide Tidewell" and "Quit Tidewell" to `menu`; an
// entry that cannot act is left out of the menu as it opens.
void ovu_addApplicationActions(QMenu* menu, const OVApplicationActions& actions);
