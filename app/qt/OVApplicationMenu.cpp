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
  };
  add("About Tidewell", actions.about, {});
  menu->addSeparator();
  add("Check for Updates", actions.checkForUpdates, {});
  menu->addSeparator();
  add("Hide Tidewell", actions.hide, QKeySequence(Qt::CTRL | Qt::Key_H));
  add("Quit Tidewell", actions.quit, QKeySequence::Quit);
}
