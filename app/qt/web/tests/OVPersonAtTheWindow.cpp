#include "app/qt/web/tests/OVPersonAtTheWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QRegion>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>

namespace {

std::string nameOf(const QWidget* control) {
  return control->objectName().isEmpty() ? std::string(control->metaObject()->className())
                                         : control->objectName().toStdString();
}

}  // namespace

std::string OVPersonAtTheWindow::obstacle(const QWidget* control) {
  if (control == nullptr) return "there is no such control";
  const std::string name = nameOf(control);
  if (!control->isVisible()) return name + " is hidden";
  // A page slid out of its strip, or a control under an overlay, is not on the screen.
  if (!control->visibleRegion().contains(control->rect().center())) {
    return name + " is not on the screen";
  }
  // Nor is a control that the window carries beyond the edge of the screen's available area.
  const QScreen* screen = control->screen();
  const QPoint middle = control->mapToGlobal(control->rect().center());
  if (screen != nullptr && !screen->availableGeometry().contains(middle)) {
    return name + " lies beyond the edge of the screen";
  }
  if (!control->isEnabled()) return name + " is disabled";
  const QWidget* modal = QApplication::activeModalWidget();
  if (modal != nullptr && modal != control->window() && !modal->isAncestorOf(control)) {
    return name + " is behind the modal window \"" + modal->windowTitle().toStdString() + "\"";
  }
  return {};
}

std::string OVPersonAtTheWindow::keyboardHolder() {
  if (QGuiApplication::focusWindow() == nullptr) return "no window of the program";
  const QWidget* focus = QApplication::focusWidget();
  if (focus == nullptr)
    return "the window \"" + QGuiApplication::focusWindow()->title().toStdString() +
           "\", no control in it";
  std::string holder = nameOf(focus);
  if (const auto* button = qobject_cast<const QAbstractButton*>(focus)) {
    holder += " \"" + button->text().toStdString() + "\"";
  }
  return holder;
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
  // Through the button's window at the button's middle: what the desktop delivers there is what
  // the click reaches.
  QWindow* window = button->window()->windowHandle();
  const QPoint at = window->mapFromGlobal(button->mapToGlobal(button->rect().center()));
  QTest::mouseMove(window, at);
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at);
  return true;
}

bool OVPersonAtTheWindow::type(QWidget* field, const QString& text) {
  if (!waitUntilUsable(field)) return false;
  QWindow* window = field->window()->windowHandle();
  const QPoint at = window->mapFromGlobal(field->mapToGlobal(field->rect().center()));
  QTest::mouseMove(window, at);
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at);
  return typeOnKeyboard(text);
}

bool OVPersonAtTheWindow::waitForTheKeyboard() {
  QCoreApplication::processEvents();
  lastObstacle_.clear();
  if (QTest::qWaitFor([] { return QGuiApplication::focusWindow() != nullptr; }, timeoutMs_)) {
    return true;
  }
  lastObstacle_ = "no window of the program holds the keyboard";
  return false;
}

bool OVPersonAtTheWindow::typeOnKeyboard(const QString& text) {
  if (!waitForTheKeyboard()) return false;
  for (const QChar character : text) {
    // Each key goes to the window that holds the keyboard at that moment.
    QWindow* window = QGuiApplication::focusWindow();
    if (window == nullptr) {
      lastObstacle_ = "the keyboard left the program while typing";
      return false;
    }
    QTest::keyClick(window, character.toLatin1());
  }
  return true;
}

bool OVPersonAtTheWindow::press(Qt::Key key, Qt::KeyboardModifiers modifiers) {
  if (!waitForTheKeyboard()) return false;
  QTest::keyClick(QGuiApplication::focusWindow(), key, modifiers);
  return true;
}
