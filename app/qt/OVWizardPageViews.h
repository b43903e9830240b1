#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "app/core/OVWizardPages.h"

class QCheckBox;
class QFont;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QTextBrowser;
class QVBoxLayout;
class OVButton;

// The views of the registration wizard's pages. Each draws its page model (app/core) and hands
// what the user types back through a callback; the wizard decides everything else. A view
// never shows text from outside as markup.

// Sizes of the pages: the strips are one page wide and slide by whole pages. A page is
// kOVPageWidth wide where the screen has room, and narrower, down to kOVMinimumPageWidth, where it
// has not; its fields and messages then narrow with it.
constexpr int kOVPageWidth = 1024;
constexpr int kOVMinimumPageWidth = 480;
constexpr int kOVUpperPageHeight = 80;
constexpr int kOVLowerPageHeight = 120;
// The room kept between a page's edges and its fields or messages.
constexpr int kOVPageSideMargin = 24;

// The width of a text field on a page `pageWidth` wide: 360 where two fit side by side with their
// gap and the page's margins, narrower where they do not.
int ovu_fieldWidth(int pageWidth);

// Gives `field` the keyboard with its text selected, as Tab does: what the person types then
// replaces a refused password or an unreachable server instead of lengthening it.
void ovu_giveKeyboard(QLineEdit* field);

// Page 0, upper strip: server address and user name entry.
class OVServerUsernameView : public QWidget {
 public:
  explicit OVServerUsernameView(QWidget* parent = nullptr);

  // Draws `page`; `takeFocus` gives the keyboard to the field the page names.
  void display(const OVServerUsernamePage& page, bool takeFocus);
  // Called with the fields' texts whenever the user changes one.
  void onTextChanged(
      std::function<void(const std::string& server, const std::string& username)> f) {
    textChanged_ = std::move(f);
  }

  QLineEdit* serverAddressField() const { return serverAddressField_; }
  QLineEdit* usernameField() const { return usernameField_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLineEdit* serverAddressField_;
  QLineEdit* usernameField_;
  std::function<void(const std::string&, const std::string&)> textChanged_;
};

// A "Server: value" line: the caption and the value in their styles, both plain text.
class OVCaptionLine : public QWidget {
 public:
  explicit OVCaptionLine(QWidget* parent = nullptr);
  // Shows `line` as written by the page model: `caption` and a value, or a single blank.
  void display(const std::string& line, const char* caption);
  QString text() const;
  QLabel* captionLabel() const { return caption_; }
  QLabel* valueLabel() const { return value_; }

 private:
  QLabel* caption_;
  QLabel* value_;
};

// Page 1, upper strip: the server and user name as read-only lines, or the registered server.
class OVUsernameView : public QWidget {
 public:
  explicit OVUsernameView(QWidget* parent = nullptr);
  void display(const OVUsernamePage& page);

  OVCaptionLine* serverLabel() const { return serverLabel_; }
  OVCaptionLine* usernameLabel() const { return usernameLabel_; }
  OVCaptionLine* registeredServerLabel() const { return registeredServerLabel_; }

 private:
  OVCaptionLine* serverLabel_;
  OVCaptionLine* usernameLabel_;
  OVCaptionLine* registeredServerLabel_;
};

// Shows a page message in its style, or hides the label without one.
void ovu_displayPageMessage(QLabel* label, const std::optional<OVPageMessage>& message);

// `text` as a label `width` wide shows it on at most `maxLines` lines: unchanged when it wraps
// into them, otherwise its last line cut with an ellipsis.
QString ovu_textWithinLines(const std::string& text, const QFont& font, int width, int maxLines);

// A spinner: a busy indicator that runs while shown.
QProgressBar* ovu_makeSpinner(QWidget* parent);

// Page 1, lower strip: the credentials.
class OVPasswordView : public QWidget {
 public:
  explicit OVPasswordView(QWidget* parent = nullptr);
  void display(const OVPasswordPage& page, bool takeFocus);
  void onTextChanged(std::function<void(const std::string& password, const std::string& pin)> f) {
    textChanged_ = std::move(f);
  }

  QLineEdit* passwordField() const { return passwordField_; }
  QLineEdit* pinField() const { return pinField_; }
  QProgressBar* busySpinner() const { return busySpinner_; }
  QLabel* messageLabel() const { return messageLabel_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLineEdit* passwordField_;
  QLineEdit* pinField_;
  QProgressBar* busySpinner_;
  QLabel* messageLabel_;
  std::function<void(const std::string&, const std::string&)> textChanged_;
};

// Page 0, lower strip: the spinner and messages under the server page.
class OVMessageSpinnerView : public QWidget {
 public:
  static constexpr int kMessageMaxWidth = 768;
  static constexpr int kMessageMaxLines = 2;

  explicit OVMessageSpinnerView(QWidget* parent = nullptr);
  void display(const OVMessageSpinnerPage& page);

  QProgressBar* busySpinner() const { return busySpinner_; }
  QLabel* messageLabel() const { return messageLabel_; }
  // How wide a message may grow on this page: kMessageMaxWidth, or less on a narrow page.
  int messageWidth() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layOutMessage();

  QProgressBar* busySpinner_;
  QLabel* messageLabel_;
  // The message shown, laid out again when the page's width changes.
  std::optional<OVPageMessage> message_;
};

// Page 2, lower strip: the device is registered.
class OVRegisteredView : public QWidget {
 public:
  explicit OVRegisteredView(QWidget* parent = nullptr);
};

// The licence overlay: the licence text, a "don't show again" box and the agree button. The text
// view and the box are made when the licence is first about to be shown: a window that never
// shows it (an enrolled device's) never holds them.
class OVEulaView : public QWidget {
 public:
  explicit OVEulaView(QWidget* parent = nullptr);

  // Makes the text view and the box when first called, and loads the licence text (resource
  // "eula.txt"; empty when missing).
  void viewWillAppear();
  // False before viewWillAppear.
  bool dontShowAgain() const;
  // Called with the identifier of the button the user clicked ("IAgree").
  void onButtonClicked(std::function<void(const std::string& identifier)> f) {
    buttonClicked_ = std::move(f);
  }

  // Null before viewWillAppear.
  QTextBrowser* textView() const { return textView_; }
  QCheckBox* dontShowAgainButton() const { return dontShowAgainButton_; }
  QWidget* bannerView() const { return bannerView_; }
  OVButton* agreeButton() const { return agreeButton_; }

 private:
  QWidget* bannerView_;
  QWidget* frame_;
  QVBoxLayout* frameLayout_;
  QHBoxLayout* buttonsLayout_;
  QTextBrowser* textView_ = nullptr;
  QCheckBox* dontShowAgainButton_ = nullptr;
  OVButton* agreeButton_;
  std::function<void(const std::string&)> buttonClicked_;
};

// The licence text from the resources, as UTF-8; empty when missing.
QString ovu_eulaText();
