#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/core/OVShellViews.h"
#include "app/qt/OVApplicationMenu.h"

class QMenu;
class QSystemTrayIcon;

// Tidewell's windows as the shell logic sees them. Each window is made by its maker when the
// shell opens one, deleted when it closes, and every close (by the user or by the shell) is
// reported to `windowWillClose` once.
class OVQtWindows : public OVWindows {
 public:
  struct Makers {
    std::function<QWidget*()> mainWindow;
    std::function<QWidget*()> aboutWindow;
  };

  OVQtWindows(Makers makers, std::function<void(OVWindowId)> windowWillClose,
              std::function<void()> quit);
  ~OVQtWindows() override;

  void activateApplication() override;
  OVWindowId openWindow(OVWindowKind kind) override;
  void closeWindow(OVWindowId window) override;
  void closeAllWindows() override;
  void runCriticalAlert(const std::string& message, const std::string& informative) override;
  void terminate() override;

  // Brings an open window to the front; false when it is not open.
  bool raise(OVWindowId window);
  // The open window `window`, or null.
  QWidget* widget(OVWindowId window) const;
  size_t openCount() const { return windows_.size(); }

 private:
  class CloseWatch;
  void closed(OVWindowId window);

  Makers makers_;
  std::function<void(OVWindowId)> windowWillClose_;
  std::function<void()> quit_;
  std::map<OVWindowId, QPointer<QWidget>> windows_;
  OVWindowId lastId_ = 0;
  std::unique_ptr<CloseWatch> watch_;
};

// The tray item. Desktops without a tray (GNOME without an extension, a bare X server) have
// none to show: the item is then left out, which is logged once, and Tidewell's window stays
// reachable by launching Tidewell again.
class OVQtTray : public OVTray {
 public:
  OVQtTray(bool trayAvailable, OVApplicationActions applicationActions);
  ~OVQtTray() override;

  void addItem(const std::string& icon, const std::string& openTitle,
               std::function<void()> onOpen) override;
  void removeItem() override;

  // The item on show, or null.
  QSystemTrayIcon* item() const { return item_.get(); }
  QMenu* menu() const { return menu_.get(); }

 private:
  bool trayAvailable_;
  bool absenceLogged_ = false;
  OVApplicationActions applicationActions_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> item_;
  // An item and menu that were taken away and are deleted once the loop is back; whatever is
  // still here when the tray ends goes with it.
  std::vector<QPointer<QObject>> leaving_;
};
