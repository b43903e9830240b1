#pragma once

#include <QString>

#include <string>

class QAbstractButton;
class QWidget;

// Plays a person at Tidewell's windows, for the demo and the end-to-end tests: it acts only on
// a control that a person could use at that moment, one that is shown on the screen (not
// hidden, not slid out of its strip, not covered), enabled, and not behind a modal window such
// as the terms sheet, which takes every input of its window until it closes. Each step waits up
// to `timeoutMs` for its control to become usable, then acts as a person would: a click of the
// mouse, or a click into a field and its text typed on the keyboard.
class OVPersonAtTheWindow {
 public:
  explicit OVPersonAtTheWindow(int timeoutMs) : timeoutMs_(timeoutMs) {}

  // Why a person could not use `control` now; empty when they could.
  static std::string obstacle(const QWidget* control);

  // False, with nothing done, when the control never became usable; lastObstacle() says why.
  bool click(QAbstractButton* button);
  bool type(QWidget* field, const QString& text);

  const std::string& lastObstacle() const { return lastObstacle_; }

 private:
  bool waitUntilUsable(const QWidget* control);

  int timeoutMs_;
  std::string lastObstacle_;
};
