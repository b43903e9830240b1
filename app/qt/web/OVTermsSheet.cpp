#include "app/qt/web/OVTermsSheet.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>

#include "app/qt/OVButton.h"
#include "app/qt/OVScreenRoom.h"
#include "app/qt/web/OVWebPage.h"
#include "foundation/base/OVFormat.h"
#include "foundation/base/OVURL.h"
#include "foundation/platform/OVConsole.h"

namespace {

// A link opens only when the user clicked (or pressed a key) this recently in the terms.
constexpr qint64 kUserGestureMilliseconds = 2000;

bool isUserGesture(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonRelease:
      return true;
    case QEvent::KeyPress: {
      const int key = static_cast<QKeyEvent*>(event)->key();
      return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
    }
    default:
      return false;
  }
}

}  // namespace

OVTermsSheet::OVTermsSheet(QWidget* parent, std::filesystem::path caBundle, LinkOpener openLink)
    : QDialog(parent),
      openLink_(std::move(openLink)),
      // Off the record: nothing the terms set (cookies, storage) outlives the sheet.
      profile_(new QWebEngineProfile(this)),
      page_(new OVWebPage(profile_, std::move(caBundle), this)),
      view_(new QWebEngineView(this)),
      // Made in their order on the sheet, which Tab follows.
      decline_(new OVButton(tr("Disagree"), this)),
      agree_(new OVButton(tr("Agree"), this)) {
  setWindowModality(Qt::WindowModal);
  setWindowTitle(tr("Terms of Service"));
  page_->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
  page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  page_->setNavigationDecision(
      [this](const QUrl& url, QWebEnginePage::NavigationType type, bool isMainFrame) {
        return decideNavigation(url, type, isMainFrame);
      });
  view_->setPage(page_);

  auto* banner = new QLabel(tr("Terms of Service"), this);
  banner->setAutoFillBackground(true);
  banner->setStyleSheet("background: black; color: white; padding: 8px;");
  // Agree is the default; Disagree holding the keyboard takes that place for the time, drawn
  // filled in its turn, so the filled button is always the one Enter presses.
  agree_->setDefault(true);
  connect(agree_, &QPushButton::clicked, this, [this] { answer(true); });
  connect(decline_, &QPushButton::clicked, this, [this] { answer(false); });
  connect(this, &QDialog::rejected, this, [this] { answer(false); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(decline_);
  buttons->addWidget(agree_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(banner);
  layout->addWidget(view_, 1);
  layout->addLayout(buttons);
  setStyleSheet("OVTermsSheet { background: white; }");
  resize(kNaturalSize);

  qApp->installEventFilter(this);
}

OVTermsSheet::~OVTermsSheet() {
  qApp->removeEventFilter(this);
  // The profile must outlive the page that uses it.
  delete view_;
  delete page_;
}

void OVTermsSheet::present(const std::string& html, std::function<void(bool)> answer) {
  answer_ = std::move(answer);
  ownContentPending_ = true;
  lastUserInput_.invalidate();
  view_->setHtml(QString::fromStdString(html), QUrl());
  fitTheScreen();
  // The sheet is made once and shown again after an answer: Agree takes the keyboard back each
  // time, or a Disagree pressed before would still hold it and Enter would decline.
  agree_->setFocus();
  open();
}

void OVTermsSheet::fitTheScreen() {
  // The sheet's own size where the screen has room, else the screen's available area less the
  // frame its window has (the sheet's own is not known before it is first shown); the dialog
  // then places itself over its window and within that area as it opens.
  const QWidget* over = parentWidget() != nullptr ? parentWidget()->window() : this;
  const QScreen* screen = over->screen();
  if (screen == nullptr) return;
  const QWindow* handle = over->windowHandle();
  const QMargins frame = handle != nullptr ? handle->frameMargins() : QMargins();
  const QSize room = ovu_contentRoom(*screen, frame);
  resize(kNaturalSize.boundedTo(room).expandedTo(minimumSizeHint()));
}

bool OVTermsSheet::eventFilter(QObject* watched, QEvent* event) {
  // The engine draws into a child widget of the view that it makes itself; input on any part of
  // the view counts.
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget && (widget == view_ || view_->isAncestorOf(widget)) && isUserGesture(event)) {
    lastUserInput_.start();
  }
  return QDialog::eventFilter(watched, event);
}

bool OVTermsSheet::decideNavigation(const QUrl& url, int type, bool isMainFrame) {
  if (ownContentPending_ && isMainFrame) {
    ownContentPending_ = false;
    return true;
  }
  if (url.isEmpty() || url.toString() == "about:blank") return true;

  const bool clicked = type == QWebEnginePage::NavigationTypeLinkClicked && isMainFrame &&
                       lastUserInput_.isValid() &&
                       lastUserInput_.elapsed() <= kUserGestureMilliseconds;
  const QString scheme = url.scheme();
  const bool web = scheme == "https" || scheme == "http";
  const bool opened = clicked && web;
  if (opened) {
    lastUserInput_.invalidate();
    if (openLink_) openLink_(url.toString(QUrl::FullyEncoded).toStdString());
  } else {
    ovu_consoleLog(ovu_format("Terms link not opened: %@",
                              ovu_URLForLog(url.toString(QUrl::FullyEncoded).toStdString())));
  }
  emit linkDecided(url, opened);
  return false;
}

void OVTermsSheet::answer(bool accepted) {
  if (!answer_) return;
  std::function<void(bool)> answer = std::move(answer_);
  answer_ = nullptr;
  hide();
  answer(accepted);
}
