#include "app/qt/OVQtShellViews.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/qt/OVAlert.h"
#include "app/qt/OVTidewellIcon.h"
#include "foundation/log/OVLog.h"

// Hears every window close, whoever closes it.
class OVQtWindows::CloseWatch : public QObject {
 public:
  explicit CloseWatch(OVQtWindows& windows) : windows_(windows) {}

  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Close) {
      for (const auto& [id, widget] : windows_.windows_) {
        if (widget == object) {
          // The close goes on after the filter; report it once it happened.
          const OVWindowId closing = id;
          QTimer::singleShot(0, this, [this, closing] { windows_.closed(closing); });
          break;
        }
      }
    }
    return false;
  }

 private:
  OVQtWindows& windows_;
};

OVQtWindows::OVQtWindows(Makers makers, std::function<void(OVWindowId)> windowWillClose,
                         std::function<void()> quit)
    : makers_(std::move(makers)),
      windowWillClose_(std::move(windowWillClose)),
      quit_(std::move(quit)),
      watch_(std::make_unique<CloseWatch>(*this)) {}

OVQtWindows::~OVQtWindows() {
  for (auto& [id, widget] : windows_) {
    if (widget) {
      widget->removeEventFilter(watch_.get());
      delete widget.data();
    }
  }
}

void OVQtWindows::activateApplication() {
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
    if (it->second) {
      it->second->activateWindow();
      return;
    }
  }
}

OVWindowId OVQtWindows::openWindow(OVWindowKind kind) {
  QWidget* widget = kind == OVWindowKind::Main ? makers_.mainWindow() : makers_.aboutWindow();
  const OVWindowId id = ++lastId_;
  widget->setAttribute(Qt::WA_DeleteOnClose);
  widget->installEventFilter(watch_.get());
  windows_[id] = widget;
  widget->show();
  widget->raise();
  widget->activateWindow();
  return id;
}

void OVQtWindows::closeWindow(OVWindowId window) {
  if (QWidget* open = widget(window)) open->close();
}

void OVQtWindows::closeAllWindows() {
  std::vector<OVWindowId> open;
  for (const auto& [id, widget] : windows_) open.push_back(id);
  for (OVWindowId id : open) closeWindow(id);
}

void OVQtWindows::runCriticalAlert(const std::string& message, const std::string& informative) {
  ovu_runCriticalAlert(nullptr, message, informative);
}

void OVQtWindows::terminate() {
  // After the event in hand, like the loop's own quit.
  QTimer::singleShot(0, watch_.get(), [this] {
    if (quit_) quit_();
  });
}

bool OVQtWindows::raise(OVWindowId window) {
  QWidget* open = widget(window);
  if (!open) return false;
  open->show();
  open->raise();
  open->activateWindow();
  return true;
}

QWidget* OVQtWindows::widget(OVWindowId window) const {
  auto found = windows_.find(window);
  if (found == windows_.end() || !found->second || !found->second->isVisible()) return nullptr;
  return found->second.data();
}

void OVQtWindows::closed(OVWindowId window) {
  auto found = windows_.find(window);
  // A window that refused to close stays open.
  if (found == windows_.end() || (found->second && found->second->isVisible())) return;
  windows_.erase(found);
  if (windowWillClose_) windowWillClose_(window);
}

OVQtTray::OVQtTray(bool trayAvailable, OVApplicationActions applicationActions)
    : trayAvailable_(trayAvailable), applicationActions_(std::move(applicationActions)) {}

OVQtTray::~OVQtTray() {
  for (const QPointer<QObject>& going : leaving_) delete going.data();
}

void OVQtTray::addItem(const std::string& icon, const std::string& openTitle,
                       std::function<void()> onOpen) {
  if (item_) return;
  if (!trayAvailable_) {
    if (!absenceLogged_) {
      absenceLogged_ = true;
      OVLog::log(OVLogLevelInfo,
                 "This desktop has no system tray: Tidewell keeps running without a tray item; "
                 "launch Tidewell again to open its window");
    }
    return;
  }
  menu_ = std::make_unique<QMenu>();
  QAction* open = menu_->addAction(QString::fromStdString(openTitle));
  QObject::connect(open, &QAction::triggered, menu_.get(), [onOpen] { onOpen(); });
  menu_->addSeparator();
  ovu_addApplicationActions(menu_.get(), applicationActions_);
  item_ = std::make_unique<QSystemTrayIcon>(
      ovu_carriedIcon(":/" + QString::fromStdString(icon) + ".png"));
  item_->setToolTip("Tidewell");
  item_->setContextMenu(menu_.get());
  // A tray opens the menu itself only for the right button; a left click, the click a status
  // item gets, comes as an activation, which opens the same menu where the pointer is.
  QObject::connect(item_.get(), &QSystemTrayIcon::activated, menu_.get(),
                   [menu = menu_.get()](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) menu->popup(QCursor::pos());
                   });
  item_->show();
}

void OVQtTray::removeItem() {
  // "Open" and "About Tidewell" take the item away from inside its menu's click, and the menu
  // and its window go on handling that click after the entry's signal returns: destroyed now,
  // they would be written to once freed. So the item is hidden now and goes with its menu once
  // the loop is back.
  if (item_) item_->hide();
  for (QObject* going :
       {static_cast<QObject*>(item_.release()), static_cast<QObject*>(menu_.release())}) {
    if (!going) continue;
    leaving_.emplace_back(going);
    going->deleteLater();
  }
  std::erase_if(leaving_, [](const QPointer<QObject>& going) { return going.isNull(); });
}
