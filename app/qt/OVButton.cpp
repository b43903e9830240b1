/*
 * Paints a flat button, a panel with a top line and a framed box directly with QPainter, without
 * the base classes' painting. The button keeps no record of its look: each paint derives it from
 * the enabled, pressed, default and focus states and the fake-key flag.
 */
#include "app/qt/OVButton.h"

#include <algorithm>

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "app/qt/OVTextStyles.h"

OVButton::OVButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
  setFont(ovu_pageFont());
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
}

// Changes the look only, not what Return does; the flag is unknown to Qt, so the repaint must be
// asked for.
void OVButton::setFakeKeyEquivalency(bool fake) {
  fakeKeyEquivalency_ = fake;
  update();
}

QColor OVButton::accentColor(bool pressed) {
  return pressed ? QColor(50, 120, 200) : QColor(65, 155, 249);
}

bool OVButton::isFilled() const { return isDefault() || fakeKeyEquivalency_; }

// Qt sets this attribute on the window when the keyboard moves the focus, so a button focused by
// setFocus() alone shows no frame.
bool OVButton::showsFocusFrame() const {
  return hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

// Leaves 20 pixels on each side of the title, with a floor of 96: a title 70 wide gives 110, one
// 40 wide gives 96 rather than 80.
QSize OVButton::sizeHint() const {
  const QFontMetrics metrics(font());
  return {std::max(96, metrics.horizontalAdvance(text()) + 40), 32};
}

void OVButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setFont(font());
  // The stroke straddles the path: inset by half the line so the whole line stays inside.
  const QRectF bounds = QRectF(rect()).adjusted(1, 1, -1, -1);
  QPainterPath path;
  path.addRoundedRect(bounds, 2, 2);

  QColor titleColor;
  if (!isEnabled()) {
    painter.fillPath(path, palette().color(QPalette::Window));
    titleColor = ovu_disabledTitleGrey();
  } else {
    const QColor color = accentColor(isDown());
    if (isFilled()) {
      painter.fillPath(path, color);
      titleColor = Qt::white;
    } else {
      painter.setPen(QPen(color, 2));
      painter.drawPath(path);
      titleColor = color;
    }
  }
  if (isEnabled() && showsFocusFrame()) {
    QPainterPath frame;
    frame.addRoundedRect(bounds.adjusted(3, 3, -3, -3), 1, 1);
    painter.setPen(QPen(titleColor, 1));
    painter.drawPath(frame);
  }
  painter.setPen(titleColor);
  const QFontMetrics metrics(font());
  const int titleWidth = metrics.horizontalAdvance(text());
  const int titleHeight = metrics.height();
  // The point given is the baseline, hence the added ascent: with height 32, text height 16 and
  // ascent 13, it lies at 8 + 13 = 21.
  painter.drawText(
      QPointF((width() - titleWidth) / 2.0, (height() - titleHeight) / 2.0 + metrics.ascent()),
      text());
}

OVButtonView::OVButtonView(QWidget* parent) : QWidget(parent) { ovu_setWhiteBackground(this); }

void OVButtonView::paintEvent(QPaintEvent*) {
  // The line runs along the edge facing the pages above the panel.
  QPainter painter(this);
  painter.setPen(QPen(ovu_frameGrey(), 1));
  painter.drawLine(0, 0, width(), 0);
}

OVBorderedView::OVBorderedView(QWidget* parent) : QWidget(parent) {}

void OVBorderedView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(QPen(ovu_frameGrey(), 2));
  painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}
