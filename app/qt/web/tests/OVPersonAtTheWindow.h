#pragma once

#include <QString>

#include <string>
#include <vector>

class QAbstractButton;
class QWidget;

// Plays a person at Tidewell's windows, for the demo and the end-to-end tests: it acts only on
// a control that a person could use at that moment, one that is shown on the screen (not
// hidden, not slid out of its strip, not covered, not beyond the screen's edge), enabled, and
// not behind a modal window such as the terms sheet, which takes every input of its window until
// it closes. Each step waits up to `timeoutMs` for its control to become usable, then acts as a
// person would, through the window on the screen as the desktop delivers input: a click of the
// mouse lands on whatever is drawn at that spot, and keys go to whatever holds the keyboard.
class OVPersonAtTheWindow {
 public:
  explicit OVPersonAtTheWindow(int timeoutMs) : timeoutMs_(timeoutMs) {}

  // Why a person could not use `control` now; empty when they could.
  static std::string obstacle(const QWidget* control);

  // False, with nothing done, when the control never became usable; lastObstacle() says why.
  bool click(QAbstractButton* button);
  // Clicks into `field`, then types `text` on the keyboard.
  bool type(QWidget* field, const QString& text);
  // Waits until `control` is usable, as a person waits to see a page before typing into it.
  bool waitUntilUsable(const QWidget* control);
  // Types `text` (plain ASCII) into whatever holds the keyboard, without clicking anywhere first,
  // as a person does once a page has given a field the keyboard. False when no window of the
  // program holds the keyboard within the time-out.
  bool typeOnKeyboard(const QString& text);
  // Presses and releases `key` (Return, Tab, the keypad's Enter with Qt::KeypadModifier...)
  // where the keyboard is.
  bool press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

  // What of `window` a person cannot see on its screen: its frame where it leaves the screen's
  // available area, and each control it shows (button, field, menu bar) that does; empty when
  // everything is on the screen.
  static std::vector<std::string> offTheScreen(const QWidget* window);

  const std::string& lastObstacle() const { return lastObstacle_; }
  // What holds the keyboard now: the focused control's class and text, or why nothing does.
  static std::string keyboardHolder();

 private:
  bool waitForTheKeyboard();

  int timeoutMs_;
  std::string lastObstacle_;
};
