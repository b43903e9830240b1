/*
 * Sets the font, text colours and white background of the pages, writing them into each widget's
 * own font and palette.
 */
#include "app/qt/OVTextStyles.h"

#include <QLabel>
#include <QPalette>
#include <QString>

QColor ovu_textStyleColor(OVTextStyle style) {
  switch (style) {
    case OVTextStyle::Caption:
      // The fourth argument is alpha on a 0 to 255 scale: 0.4 * 255 gives 102, so the Status
      // colour shows at 40 percent over whatever lies behind.
      return QColor(38, 46, 60, qRound(0.4 * 255));
    case OVTextStyle::Value:
      return QColor(74, 74, 74);
    case OVTextStyle::Status:
      return QColor(38, 46, 60);
    case OVTextStyle::Error:
      return QColor(208, 16, 49);
  }
  // Reached only by a value outside the four enumerators, since each case returns.
  return QColor(Qt::black);
}

QFont ovu_pageFont(int pointSize) {
  QFont font;
  font.setFamilies({"HelveticaNeue", "Helvetica Neue", "Helvetica", "Nimbus Sans", "DejaVu Sans"});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(pointSize);
  return font;
}

void ovu_applyTextStyle(QLabel* label, OVTextStyle style) {
  label->setFont(ovu_pageFont());
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, ovu_textStyleColor(style));
  label->setPalette(palette);
}

void ovu_applyPlainStyle(QLabel* label) {
  label->setFont(ovu_pageFont());
  // An empty palette drops a colour that ovu_applyTextStyle set earlier.
  label->setPalette(QPalette());
}

void ovu_setPlainText(QLabel* label, const std::string& text) {
  label->setTextFormat(Qt::PlainText);
  label->setText(QString::fromStdString(text));
}

void ovu_setWhiteBackground(QWidget* widget) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, Qt::white);
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}
