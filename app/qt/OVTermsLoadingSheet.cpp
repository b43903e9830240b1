#include "app/qt/OVTermsLoadingSheet.h"

#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "app/qt/OVScreenRoom.h"
#include "app/qt/OVTextStyles.h"
#include "app/qt/OVWizardPageViews.h"

OVTermsLoadingSheet::OVTermsLoadingSheet(QWidget* parent, std::function<void()> load)
    : QDialog(parent), load_(std::move(load)) {
  setWindowModality(Qt::WindowModal);
  setWindowTitle("Terms of Service");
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
  // Where the terms sheet itself will stand, so that it takes the frame's place.
  QSize size = kNaturalSize;
  const QWidget* over = parent != nullptr ? parent->window() : this;
  if (const QScreen* screen = over->screen()) {
    const QWindow* handle = over->windowHandle();
    size = size.boundedTo(
        ovu_contentRoom(*screen, handle != nullptr ? handle->frameMargins() : QMargins()));
  }
  resize(size);
}

void OVTermsLoadingSheet::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  if (!load_) return;
  // The loop first puts what was drawn on the screen; the load then holds it for seconds.
  QTimer::singleShot(0, this, [this, load = std::move(load_)] {
    load();
    close();
    deleteLater();
  });
  load_ = nullptr;
}
