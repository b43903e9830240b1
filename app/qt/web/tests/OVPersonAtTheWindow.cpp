#include "app/qt/web/tests/OVPersonAtTheWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QRegion>
#include <QTest>
#include <QWidget>

std::string OVPersonAtTheWindow::obstacle(const QWidget* control) {
  if (control == nullptr) return "there is no such control";
  const std::string name = control->objectName().isEmpty()
                               ? std::string(control->metaObject()->className())
                               : control->objectName().toStdString();
  if (!control->isVisible()) return name + " is hidden";
  // A page slid out of its strip, or a control under an overlay, is not on the screen.
  if (!control->visibleRegion().contains(control->rect().center())) {
    return name + " is not on the screen";
  }
  if (!control->isEnabled()) return name + " is disabled";
  const QWidget* modal = QApplication::activeModalWidget();
  if (modal != nullptr && modal != control->window() && !modal->isAncestorOf(control)) {
    return name + " is behind the modal window \"" + modal->windowTitle().toStdString() + "\"";
  }
  return {};
}

bool OVPersonAtTheWindow::waitUntilUsable(const QWidget* control) {
  // A person's next input comes after whatever the last one set going has been handled: a
  // click's consequences are queued on the loop before the next key could be.
  QCoreApplication::processEvents();
  lastObstacle_.clear();
  const bool usable =
      QTest::qWaitFor([&] { return (lastObstacle_ = obstacle(control)).empty(); }, timeoutMs_);
  if (!usable) lastObstacle_ = obstacle(control);
  return usable;
}

bool OVPersonAtTheWindow::click(QAbstractButton* button) {
  if (!waitUntilUsable(button)) return false;
  QTest::mouseClick(button, Qt::LeftButton);
  return true;
}

bool OVPersonAtTheWindow::type(QWidget* field, const QString& text) {
  if (!waitUntilUsable(field)) return false;
  QTest::mouseClick(field, Qt::LeftButton);
  QTest::keyClicks(field, text);
  return true;
}
