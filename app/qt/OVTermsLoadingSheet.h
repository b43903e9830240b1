#pragma once

#include <QDialog>
#include <functional>

// The frame of the terms sheet with a busy mark, shown over the registration window while the
// web pages are made for the first time: loading them takes seconds, during which the window
// stands still. It runs `load` once it has been drawn, so that the person sees it first, then
// closes and goes: the sheet `load` opens takes its place.
class OVTermsLoadingSheet : public QDialog {
 public:
  // The size the terms sheet opens at where the screen has room.
  static constexpr QSize kNaturalSize{640, 520};

  OVTermsLoadingSheet(QWidget* parent, std::function<void()> load);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::function<void()> load_;
};
