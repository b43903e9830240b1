#pragma once

#include <QFrame>
#include <functional>

// The frame of the terms sheet with a busy mark, laid over the registration window's pages while
// the web pages are made for the first time: that takes seconds, during which the window stands
// still. It runs `load` once it has been drawn, so that the person sees it first, then goes. It
// is drawn inside the window rather than as a window of its own, so that its going hands the
// keyboard to nobody: the terms sheet that `load` opens keeps it.
class OVTermsLoadingSheet : public QFrame {
 public:
  // The size the terms sheet opens at where the window has room.
  static constexpr QSize kNaturalSize{640, 520};

  OVTermsLoadingSheet(QWidget* window, std::function<void()> load);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::function<void()> load_;
};
