#pragma once

#include <QColor>
#include <QFont>
#include <string>

class QLabel;
class QWidget;

// The text styles of Tidewell's pages: one font, four colours.
enum class OVTextStyle {
  Caption,  // the "Server: " and "Username: " prefixes
  Value,    // the server and user name after a prefix
  Status,   // status messages of the credentials page
  Error,    // error messages
};

QColor ovu_textStyleColor(OVTextStyle style);

// The pages' font at `pointSize`: Helvetica Neue where installed, else the nearest sans serif.
QFont ovu_pageFont(int pointSize = 14);

// Gives `label` the page font and the colour of `style`.
void ovu_applyTextStyle(QLabel* label, OVTextStyle style);
// Gives `label` the page font and the palette's own text colour.
void ovu_applyPlainStyle(QLabel* label);

// Every text that comes from the server, the user or the defaults is shown as plain text, so
// that markup in it is shown as typed and never interpreted (no links, no images).
void ovu_setPlainText(QLabel* label, const std::string& text);

// A white background drawn by the widget itself.
void ovu_setWhiteBackground(QWidget* widget);
