#include "app/qt/OVApplicationMenu.h"

#include <QKeySequence>
#include <QMenu>

void ovu_addApplicationActions(QMenu* menu, const OVApplicationActions& actions) {
  auto add = [menu](const char* title, const std::function<void()>& action, QKeySequence keys) {
    QAction* item = menu->addAction(title);
    item->setShortcut(keys);
    QObject::connect(item, &QAction::triggered, menu, [action] {
      if (action) action();
    });
    return item;
  };
  add("About Tidewell", actions.about, {});
  // The menu collapses the two separators left side by side while the entry is out.
  menu->addSeparator();
  QAction* updates = add("Check for Updates", actions.checkForUpdates, {});
  if (actions.canCheckForUpdates) {
    // Enrolment and retire come while the menu's window stays open, so the menu looks each time.
    QObject::connect(menu, &QMenu::aboutToShow, menu,
                     [updates, can = actions.canCheckForUpdates] { updates->setVisible(can()); });
  }
  menu->addSeparator();
  if (actions.hide) {
    QAction* hide = add("Hide Tidewell", actions.hide, QKeySequence(Qt::CTRL | Qt::Key_H));
    if (actions.canHide) {
      // Out of the open menu while it cannot act; back when the menu closes, so that its key
      // stays live (`hide` itself refuses what it cannot do).
      QObject::connect(menu, &QMenu::aboutToShow, menu,
                       [hide, can = actions.canHide] { hide->setVisible(can()); });
      QObject::connect(menu, &QMenu::aboutToHide, menu, [hide] { hide->setVisible(true); });
    }
  }
  add("Quit Tidewell", actions.quit, QKeySequence::Quit);
}
