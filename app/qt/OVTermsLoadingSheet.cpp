#include "app/qt/OVTermsLoadingSheet.h"

#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include "app/qt/OVTextStyles.h"
#include "app/qt/OVWizardPageViews.h"

OVTermsLoadingSheet::OVTermsLoadingSheet(QWidget* window, std::function<void()> load)
    : QFrame(window), load_(std::move(load)) {
  setFrameShape(QFrame::Box);
  ovu_setWhiteBackground(this);
  auto* message = new QLabel(this);
  ovu_applyTextStyle(message, OVTextStyle::Status);
  ovu_setPlainText(message, "Loading the terms of service...");
  QProgressBar* spinner = ovu_makeSpinner(this);
  spinner->show();
  auto* layout = new QVBoxLayout(this);
  layout->addStretch();
  layout->addWidget(message, 0, Qt::AlignHCenter);
  layout->addSpacing(12);
  layout->addWidget(spinner, 0, Qt::AlignHCenter);
  layout->addStretch();
  // Where the terms sheet will stand: from the window's top edge, across its middle.
  const QSize size = kNaturalSize.boundedTo(window->size());
  setGeometry((window->width() - size.width()) / 2, 0, size.width(), size.height());
  raise();
  show();
}

void OVTermsLoadingSheet::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  if (!load_) return;
  // The loop first puts what was drawn on the screen; the load then holds it for seconds.
  QTimer::singleShot(0, this, [this, load = std::move(load_)] {
    load();
    hide();
    deleteLater();
  });
  load_ = nullptr;
}
