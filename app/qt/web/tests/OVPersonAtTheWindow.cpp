#include "app/qt/web/tests/OVPersonAtTheWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QRegion>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>

namespace {

// The control's name, and a button's title, as a failure names it.
std::string nameOf(const QWidget* control) {
  std::string name = control->objectName().isEmpty()
                         ? std::string(control->metaObject()->className())
                         : control->objectName().toStdString();
  if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
    name += " \"" + button->text().toStdString() + "\"";
  }
  return name;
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
  const QWindow* window = QGuiApplication::focusWindow();
  if (window == nullptr || !window->isVisible()) return "no window of the program";
  const QWidget* focus = QApplication::focusWidget();
  if (focus == nullptr)
    return "the window \"" + QGuiApplication::focusWindow()->title().toStdString() +
           "\", no control in it";
  return nameOf(focus);
}

std::vector<std::string> OVPersonAtTheWindow::offTheScreen(const QWidget* window) {
  std::vector<std::string> off;
  const QScreen* screen = window->screen();
  if (screen == nullptr) return {"no screen"};
  const QRect available = screen->availableGeometry();
  auto place = [](const QRect& rect) {
    return std::to_string(rect.x()) + "," + std::to_string(rect.y()) + " " +
           std::to_string(rect.width()) + "x" + std::to_string(rect.height());
  };
  if (!available.contains(window->frameGeometry())) {
    off.push_back("the frame of \"" + window->windowTitle().toStdString() + "\" at " +
                  place(window->frameGeometry()));
  }
  for (const QWidget* control : window->findChildren<QWidget*>()) {
    const bool isControl = qobject_cast<const QAbstractButton*>(control) != nullptr ||
                           qobject_cast<const QLineEdit*>(control) != nullptr ||
                           qobject_cast<const QMenuBar*>(control) != nullptr;
    // What a person sees: shown, and not slid out of its strip or under another part.
    if (!isControl || !control->isVisible() ||
        !control->visibleRegion().contains(control->rect().center())) {
      continue;
    }
    const QRect onScreen(control->mapToGlobal(QPoint(0, 0)), control->size());
    if (available.contains(onScreen)) continue;
    off.push_back(nameOf(control) + " at " + place(onScreen));
  }
  return off;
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
  // Keys reach only a window on the screen: one just closed may still be named the focus window
  // until the desktop has said otherwise.
  auto holder = [] {
    const QWindow* window = QGuiApplication::focusWindow();
    return window != nullptr && window->isVisible();
  };
  if (QTest::qWaitFor(holder, timeoutMs_)) {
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
    if (window == nullptr || !window->isVisible()) {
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
