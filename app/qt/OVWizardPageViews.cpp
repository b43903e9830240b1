/*
 * Lays out the wizard's pages and keeps their widgets in step with the page values handed to
 * display(). What the user types goes the other way, through a callback fed only by the user's own
 * edits. The pages with two fields size them by ovu_fieldWidth() at every resize, and messages
 * pass through ovu_displayPageMessage(), which picks a style by their kind. The spinner page also
 * cuts its message to a limited number of lines, again at every resize. The licence page makes its
 * text view late, in viewWillAppear().
 */
#include "app/qt/OVWizardPageViews.h"

#include <algorithm>
#include <vector>

#include <QCheckBox>
#include <QFile>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTextBrowser>
#include <QTextLayout>
#include <QVBoxLayout>

#include "app/qt/OVButton.h"
#include "app/qt/OVTextStyles.h"

namespace {

// Sets a field's text only when it differs, so redrawing a page never moves the user's cursor.
void setFieldText(QLineEdit* field, const std::string& text) {
  const QString value = QString::fromStdString(text);
  if (field->text() != value) field->setText(value);
}

constexpr int kFieldWidth = 360;
constexpr int kFieldGap = 16;

QLineEdit* makeField(QWidget* parent, const QString& placeholder, bool secure) {
  auto* field = new QLineEdit(parent);
  field->setFont(ovu_pageFont());
  field->setPlaceholderText(placeholder);
  // Holds until the view's first resize event sets the width that fits the page.
  field->setFixedWidth(kFieldWidth);
  if (secure) field->setEchoMode(QLineEdit::Password);
  return field;
}

}  // namespace

void ovu_giveKeyboard(QLineEdit* field) {
  field->setFocus();
  field->selectAll();
}

int ovu_fieldWidth(int pageWidth) {
  // Two fields, the gap between them and both margins must fit the page. With 600 pixels left
  // between the margins a field gets (600 - 16) / 2 = 292; from 736 pixels on it stays at 360.
  return std::min(kFieldWidth, (pageWidth - 2 * kOVPageSideMargin - kFieldGap) / 2);
}

OVServerUsernameView::OVServerUsernameView(QWidget* parent) : QWidget(parent) {
  // Made in their order on the page, which Tab follows.
  usernameField_ = makeField(this, "Username", false);
  serverAddressField_ = makeField(this, "Server", false);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The gap between the fields is kFieldGap alone, as ovu_fieldWidth counts it.
  layout->setSpacing(0);
  layout->addStretch();
  layout->addWidget(usernameField_);
  layout->addSpacing(kFieldGap);
  layout->addWidget(serverAddressField_);
  layout->addStretch();
  auto report = [this] {
    if (textChanged_) {
      // Both texts go out whichever field changed, the server's first although it stands second on
      // the page.
      textChanged_(serverAddressField_->text().toStdString(), usernameField_->text().toStdString());
    }
  };
  // textEdited comes from the user's editing alone; textChanged would also report what display()
  // sets and send the page's own values back.
  connect(serverAddressField_, &QLineEdit::textEdited, this, report);
  connect(usernameField_, &QLineEdit::textEdited, this, report);
}

void OVServerUsernameView::display(const OVServerUsernamePage& page, bool takeFocus) {
  setVisible(!page.hidden);
  setFieldText(serverAddressField_, page.serverAddressText);
  setFieldText(usernameField_, page.usernameText);
  serverAddressField_->setVisible(page.serverFieldShown);
  // A redraw while the user types must pass false: taking the focus selects the whole text, and
  // the next key would replace it.
  if (takeFocus) {
    // A hidden server field cannot be typed in, so the username field gets the keyboard even when
    // the page names the server.
    ovu_giveKeyboard(page.focus == OVServerUsernamePage::ServerAddressField && page.serverFieldShown
                         ? serverAddressField_
                         : usernameField_);
  }
}

void OVServerUsernameView::resizeEvent(QResizeEvent* event) {
  for (QLineEdit* field : {usernameField_, serverAddressField_}) {
    field->setFixedWidth(ovu_fieldWidth(width()));
  }
  // The layout placed the fields for this size before this event, at their old width: it
  // places them again now rather than when the loop next runs.
  layout()->activate();
  QWidget::resizeEvent(event);
}

OVCaptionLine::OVCaptionLine(QWidget* parent) : QWidget(parent) {
  caption_ = new QLabel(this);
  value_ = new QLabel(this);
  ovu_applyTextStyle(caption_, OVTextStyle::Caption);
  ovu_applyTextStyle(value_, OVTextStyle::Value);
  // A value can hold characters that look like markup; as plain text they show as they are.
  caption_->setTextFormat(Qt::PlainText);
  value_->setTextFormat(Qt::PlainText);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addStretch();
  layout->addWidget(caption_);
  layout->addWidget(value_);
  layout->addStretch();
}

void OVCaptionLine::display(const std::string& line, const char* caption) {
  const std::string prefix = caption;
  // Split only where the line opens with the caption: for the caption "Name: ", the line "Name:
  // abc" gives "Name: " and "abc", while "abc" goes whole to the value label. A line shorter than
  // the caption does not match either.
  if (line.compare(0, prefix.size(), prefix) == 0) {
    ovu_setPlainText(caption_, prefix);
    ovu_setPlainText(value_, line.substr(prefix.size()));
  } else {
    ovu_setPlainText(caption_, "");
    ovu_setPlainText(value_, line);
  }
}

QString OVCaptionLine::text() const { return caption_->text() + value_->text(); }

OVUsernameView::OVUsernameView(QWidget* parent) : QWidget(parent) {
  serverLabel_ = new OVCaptionLine(this);
  usernameLabel_ = new OVCaptionLine(this);
  registeredServerLabel_ = new OVCaptionLine(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 8, 0, 8);
  layout->addWidget(serverLabel_);
  layout->addWidget(usernameLabel_);
  layout->addWidget(registeredServerLabel_);
}

void OVUsernameView::display(const OVUsernamePage& page) {
  serverLabel_->display(page.serverLine, OVUsernamePage::kServerCaption);
  usernameLabel_->display(page.usernameLine, OVUsernamePage::kUsernameCaption);
  registeredServerLabel_->display(page.registeredServerLine, OVUsernamePage::kCheckinServerCaption);
  // All three lines are filled in every time, and the registered flag picks which are seen: the
  // registered server alone, or the server with the username.
  serverLabel_->setVisible(!page.registered);
  usernameLabel_->setVisible(!page.registered);
  registeredServerLabel_->setVisible(page.registered);
}

void ovu_displayPageMessage(QLabel* label, const std::optional<OVPageMessage>& message) {
  if (!message) {
    label->clear();
    label->hide();
    return;
  }
  // The same label can show an error now and a status next, so each message sets its style anew.
  switch (message->kind) {
    case OVPageMessage::Error:
      ovu_applyTextStyle(label, OVTextStyle::Error);
      break;
    case OVPageMessage::Status:
      ovu_applyTextStyle(label, OVTextStyle::Status);
      break;
    case OVPageMessage::Info:
      ovu_applyPlainStyle(label);
      break;
  }
  ovu_setPlainText(label, message->text);
  label->show();
}

namespace {

struct WrappedLine {
  QString text;
  // The width the text really takes. It can exceed the width asked for when lines break only
  // between words and one word is too long.
  qreal width;
};

// The lines a label `width` wide makes of `text`: each line end starts a new line, and the rest
// wraps as `mode` says.
std::vector<WrappedLine> wrappedLines(const QString& text, const QFont& font, int width,
                                      QTextOption::WrapMode mode) {
  std::vector<WrappedLine> lines;
  // A QTextLayout lays out one paragraph, so the text is split at its line ends first; an empty
  // paragraph still counts as a line.
  for (const QString& paragraph : text.split('\n')) {
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(mode);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // The width decides where this line ends, and so where the next createLine() begins.
      line.setLineWidth(width);
      lines.push_back(
          {paragraph.mid(line.textStart(), line.textLength()), line.naturalTextWidth()});
    }
    layout.endLayout();
  }
  return lines;
}

}  // namespace

// Gives the text unchanged when it fits, otherwise with line ends put in where it wraps. With
// maxLines 3 and a text that wraps into five lines, the first two stay as they are, and lines
// three to five are joined and cut to one.
QString ovu_textWithinLines(const std::string& text, const QFont& font, int width, int maxLines) {
  const QString whole = QString::fromStdString(text);
  std::vector<WrappedLine> lines = wrappedLines(whole, font, width, QTextOption::WordWrap);
  // The count alone is not enough: a word longer than the label stays on one line here and sticks
  // out of it, which only that line's width shows.
  const bool fits = std::ssize(lines) <= maxLines &&
                    std::all_of(lines.begin(), lines.end(),
                                [width](const WrappedLine& line) { return line.width <= width; });
  if (fits || maxLines < 1) return whole;
  // Too long: the first lines as they wrap (inside a word too, so that none is wider than the
  // label), and all the rest on the last line, cut with an ellipsis.
  lines = wrappedLines(whole, font, width, QTextOption::WrapAtWordBoundaryOrAnywhere);
  QStringList shown;
  QString rest;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::ssize(shown) < maxLines - 1) {
      shown.push_back(lines[i].text.trimmed());
    } else {
      rest += lines[i].text + ' ';
    }
  }
  shown.push_back(QFontMetrics(font).elidedText(rest.simplified(), Qt::ElideRight, width));
  return shown.join('\n');
}

QProgressBar* ovu_makeSpinner(QWidget* parent) {
  auto* spinner = new QProgressBar(parent);
  spinner->setRange(0, 0);  // no range: a busy indicator
  spinner->setTextVisible(false);
  spinner->setFixedSize(160, 8);
  spinner->hide();
  return spinner;
}

OVPasswordView::OVPasswordView(QWidget* parent) : QWidget(parent) {
  passwordField_ = makeField(this, "Password", true);
  pinField_ = makeField(this, "PIN", true);
  busySpinner_ = ovu_makeSpinner(this);
  messageLabel_ = new QLabel(this);
  messageLabel_->setTextFormat(Qt::PlainText);
  messageLabel_->setAlignment(Qt::AlignCenter);
  messageLabel_->hide();

  auto* fields = new QHBoxLayout;
  fields->setSpacing(0);
  fields->addStretch();
  fields->addWidget(passwordField_);
  fields->addSpacing(kFieldGap);
  fields->addWidget(pinField_);
  fields->addWidget(busySpinner_);
  fields->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 16, 0, 16);
  layout->addLayout(fields);
  layout->addWidget(messageLabel_);
  layout->addStretch();

  auto report = [this] {
    if (textChanged_) {
      textChanged_(passwordField_->text().toStdString(), pinField_->text().toStdString());
    }
  };
  connect(passwordField_, &QLineEdit::textEdited, this, report);
  connect(pinField_, &QLineEdit::textEdited, this, report);
}

void OVPasswordView::display(const OVPasswordPage& page, bool takeFocus) {
  setFieldText(passwordField_, page.passwordText);
  setFieldText(pinField_, page.pinText);
  passwordField_->setPlaceholderText(QString::fromStdString(page.passwordPlaceholder));
  pinField_->setPlaceholderText(QString::fromStdString(page.pinPlaceholder));
  passwordField_->setVisible(page.passwordFieldShown);
  pinField_->setVisible(page.pinFieldShown);
  passwordField_->setEnabled(page.fieldsEnabled);
  pinField_->setEnabled(page.fieldsEnabled);
  busySpinner_->setVisible(page.busy);
  ovu_displayPageMessage(messageLabel_, page.message);
  // Comes after the fields are shown and enabled, because a disabled field ignores setFocus(). The
  // PIN field is never given the keyboard here; with the password field hidden, the focus stays
  // where it is.
  if (takeFocus && page.passwordFieldShown) ovu_giveKeyboard(passwordField_);
}

void OVPasswordView::resizeEvent(QResizeEvent* event) {
  for (QLineEdit* field : {passwordField_, pinField_})
    field->setFixedWidth(ovu_fieldWidth(width()));
  // As on the server page: the fields are placed again at their new width at once.
  layout()->activate();
  QWidget::resizeEvent(event);
}

OVMessageSpinnerView::OVMessageSpinnerView(QWidget* parent) : QWidget(parent) {
  busySpinner_ = ovu_makeSpinner(this);
  messageLabel_ = new QLabel(this);
  messageLabel_->setTextFormat(Qt::PlainText);
  messageLabel_->setAlignment(Qt::AlignCenter);
  messageLabel_->setWordWrap(true);
  messageLabel_->setMaximumWidth(kMessageMaxWidth);
  messageLabel_->hide();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 16, 0, 16);
  layout->addWidget(busySpinner_, 0, Qt::AlignHCenter);
  layout->addWidget(messageLabel_, 0, Qt::AlignHCenter);
  layout->addStretch();
}

void OVMessageSpinnerView::display(const OVMessageSpinnerPage& page) {
  busySpinner_->setVisible(page.busy);
  ovu_displayPageMessage(messageLabel_, page.message);
  // The whole message is kept because the label soon holds only the cut text; a page that grows
  // wider can then show more of it.
  message_ = page.message;
  // Follows ovu_displayPageMessage(), whose style must be in place before the lines are measured
  // with the label's font.
  layOutMessage();
}

int OVMessageSpinnerView::messageWidth() const {
  return std::min(kMessageMaxWidth, width() - 2 * kOVPageSideMargin);
}

void OVMessageSpinnerView::layOutMessage() {
  if (!message_) return;
  // The label is as wide as a message may grow and exactly as high as its lines, so the layout
  // never gives it less than the text needs.
  const int width = messageWidth();
  ovu_setPlainText(messageLabel_, ovu_textWithinLines(message_->text, messageLabel_->font(), width,
                                                      kMessageMaxLines)
                                      .toStdString());
  // The label's height for a width never falls below its minimum: the last message's height
  // goes first.
  messageLabel_->setMinimumHeight(0);
  messageLabel_->setFixedSize(width, messageLabel_->heightForWidth(width));
}

void OVMessageSpinnerView::resizeEvent(QResizeEvent* event) {
  layOutMessage();
  QWidget::resizeEvent(event);
}

OVRegisteredView::OVRegisteredView(QWidget* parent) : QWidget(parent) {
  auto* label = new QLabel(this);
  ovu_applyTextStyle(label, OVTextStyle::Value);
  ovu_setPlainText(label, "This computer is registered.");
  auto* layout = new QVBoxLayout(this);
  layout->addStretch();
  layout->addWidget(label, 0, Qt::AlignHCenter);
  layout->addStretch();
}

QString ovu_eulaText() {
  QFile file(":/eula.txt");
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

OVEulaView::OVEulaView(QWidget* parent) : QWidget(parent) {
  ovu_setWhiteBackground(this);
  bannerView_ = new QWidget(this);
  bannerView_->setFixedHeight(8);
  // The licence sits in a grey frame of its own.
  frame_ = new OVBorderedView(this);
  frameLayout_ = new QVBoxLayout(frame_);
  frameLayout_->setContentsMargins(2, 2, 2, 2);
  agreeButton_ = new OVButton("I Agree", this);
  // The licence's default button: Enter agrees, as the button's filled look says.
  agreeButton_->setDefault(true);

  // Kept as a member so that viewWillAppear() can put the check box in front of the stretch.
  buttonsLayout_ = new QHBoxLayout;
  buttonsLayout_->setContentsMargins(24, 0, 24, 0);
  buttonsLayout_->addStretch();
  buttonsLayout_->addWidget(agreeButton_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 16);
  layout->addWidget(bannerView_);
  layout->addSpacing(8);
  auto* margins = new QHBoxLayout;
  margins->setContentsMargins(24, 0, 24, 0);
  margins->addWidget(frame_);
  layout->addLayout(margins, 1);
  layout->addSpacing(8);
  layout->addLayout(buttonsLayout_);

  connect(agreeButton_, &QPushButton::clicked, this, [this] {
    if (buttonClicked_) buttonClicked_(OVEulaPage::kAgreeButton);
  });
}

// Must run before the page is seen, for the licence is loaded here and not in the constructor. The
// widgets are made on the first call alone; colours, font and text are set again on every call, so
// a repeated call adds nothing twice.
void OVEulaView::viewWillAppear() {
  if (textView_ == nullptr) {
    textView_ = new QTextBrowser(frame_);
    textView_->setOpenLinks(false);
    textView_->setFrameShape(QFrame::NoFrame);
    frameLayout_->addWidget(textView_);
    dontShowAgainButton_ = new QCheckBox("Don't show again", this);
    dontShowAgainButton_->setFont(ovu_pageFont());
    // Place 0 is before the stretch, so the box stands at one end of the row and the button at the
    // other.
    buttonsLayout_->insertWidget(0, dontShowAgainButton_);
    // Made after the agree button, they still come before it for the keyboard, as on the screen.
    QWidget::setTabOrder(textView_, dontShowAgainButton_);
    QWidget::setTabOrder(dontShowAgainButton_, agreeButton_);
  }
  QPalette banner = bannerView_->palette();
  banner.setColor(QPalette::Window, Qt::black);
  bannerView_->setPalette(banner);
  // A plain child widget does not paint its palette's background unless told to.
  bannerView_->setAutoFillBackground(true);
  agreeButton_->setFakeKeyEquivalency(true);
  QFont courier("Courier");
  // Where no Courier is installed, the hint asks for another font of fixed width.
  courier.setStyleHint(QFont::Monospace);
  courier.setPointSize(8);
  textView_->setFont(courier);
  textView_->setPlainText(ovu_eulaText());
  textView_->setReadOnly(true);
}

bool OVEulaView::dontShowAgain() const {
  // Before the first viewWillAppear() there is no box, which counts as not ticked.
  return dontShowAgainButton_ != nullptr && dontShowAgainButton_->isChecked();
}
