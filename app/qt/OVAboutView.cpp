/*
 * Reads the version, server and user into a set of facts and shows them in a small window that
 * deletes itself once closed. The constructor takes the facts as a snapshot: it builds every label
 * and button, and hides those with nothing to show. The handlers are set after construction,
 * through the header's setters. Close, Uninstall and Escape all go through close(), so closeEvent
 * is the one place that reports the closing.
 */
#include "app/qt/OVAboutView.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "app/qt/OVButton.h"
#include "app/qt/OVTextStyles.h"
#include "app/qt/OVTidewellIcon.h"
#include "foundation/device/OVDevice.h"
#include "foundation/storage/OVSharedNames.h"
#include "foundation/storage/OVUserDefaults.h"

// A default that was never stored becomes an empty string, which the constructor takes as a reason
// to hide that line. serverIsCheckinServer keeps its false, so a caller naming the check-in server
// must set it afterwards.
OVAboutFacts OVAboutFacts::current(const OVSettings& settings, bool canUninstall) {
  OVAboutFacts facts;
  facts.fullVersion = OVDevice(settings).clientFullVersion();
  const OVUserDefaults defaults = OVUserDefaults::standardUserDefaults(settings);
  facts.serverName = defaults.stringForKey(kOVServerNameKey).value_or("");
  facts.registeredUserName = defaults.stringForKey(kOVRegisteredUserNameKey).value_or("");
  facts.canUninstall = canUninstall;
  return facts;
}

OVAboutView::OVAboutView(const OVAboutFacts& facts, QWidget* parent) : QWidget(parent) {
  setWindowTitle("About Tidewell");
  setWindowIcon(ovu_tidewellIcon());
  setAttribute(Qt::WA_DeleteOnClose);
  ovu_setWhiteBackground(this);

  auto* title = new QLabel(this);
  title->setFont(ovu_pageFont(20));
  ovu_setPlainText(title, "Tidewell");
  versionLabel_ = new QLabel(this);
  ovu_applyTextStyle(versionLabel_, OVTextStyle::Value);
  ovu_setPlainText(versionLabel_, "v." + facts.fullVersion);

  serverCaption_ = new QLabel(this);
  ovu_applyTextStyle(serverCaption_, OVTextStyle::Caption);
  ovu_setPlainText(serverCaption_, facts.serverIsCheckinServer ? "Check-in server:" : "Server:");
  serverUrlLabel_ = new QLabel(this);
  ovu_applyTextStyle(serverUrlLabel_, OVTextStyle::Value);
  ovu_setPlainText(serverUrlLabel_, facts.serverName);
  // Before any server was named there is nothing to show after the caption.
  const bool hasServer = !facts.serverName.empty();
  serverCaption_->setVisible(hasServer);
  serverUrlLabel_->setVisible(hasServer);
  username_ = new QLabel(this);
  ovu_applyTextStyle(username_, OVTextStyle::Caption);
  ovu_setPlainText(username_, "Username:");
  usernameLabel_ = new QLabel(this);
  ovu_applyTextStyle(usernameLabel_, OVTextStyle::Value);
  ovu_setPlainText(usernameLabel_, facts.registeredUserName);
  const bool hasUser = !facts.registeredUserName.empty();
  usernameLabel_->setVisible(hasUser);
  username_->setVisible(hasUser);

  uninstallButton_ = new OVButton("Uninstall", this);
  uninstallButton_->setVisible(facts.canUninstall);
  // The handler is copied to a local so that nothing of the view is needed after close(). That
  // call runs closeEvent first, so the closed handler comes before the uninstall handler.
  connect(uninstallButton_, &QPushButton::clicked, this, [this] {
    // The window goes first; the retire that follows may take a while.
    auto uninstall = uninstall_;
    close();
    if (uninstall) uninstall();
  });

  closeButton_ = new OVButton("Close", this);
  // The default flag is also what OVButton::isFilled reads, so Close is drawn filled and Uninstall
  // as an outline.
  closeButton_->setDefault(true);
  // Outside a dialog a button answers Return only when asked to.
  closeButton_->setAutoDefault(true);
  connect(closeButton_, &QPushButton::clicked, this, &QWidget::close);

  auto* lines = new QGridLayout;
  lines->addWidget(serverCaption_, 0, 0, Qt::AlignRight);
  lines->addWidget(serverUrlLabel_, 0, 1);
  lines->addWidget(username_, 1, 0, Qt::AlignRight);
  lines->addWidget(usernameLabel_, 1, 1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(32, 24, 32, 24);
  layout->addWidget(title, 0, Qt::AlignHCenter);
  layout->addWidget(versionLabel_, 0, Qt::AlignHCenter);
  layout->addSpacing(12);
  layout->addLayout(lines);
  layout->addSpacing(12);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(uninstallButton_);
  buttons->addWidget(closeButton_);
  buttons->addStretch();
  layout->addLayout(buttons);
  closeButton_->setFocus();

  // The window manager writes the title in a bold face beside its decorations: a window as
  // narrow as what it holds before enrolment (the version alone) had its title cut short.
  QFont titleBarFont = QGuiApplication::font();
  titleBarFont.setBold(true);
  setMinimumWidth(QFontMetrics(titleBarFont).horizontalAdvance(windowTitle()) +
                  kTitleBarDecorations);
  // Never larger than nine tenths of the screen.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QSize available = screen->availableSize();
    setMaximumSize(available.width() * 9 / 10, available.height() * 9 / 10);
    // The minimum must not exceed the cap just set. On a screen 200 wide the cap is 180, so a
    // title needing 300 is brought down to 180.
    setMinimumWidth(std::min(minimumWidth(), maximumWidth()));
  }
  // Sizing comes after the limits and before the centring, which uses the final size: a 300 by 200
  // window on a 1920 by 1040 area at the origin moves to 959 - 149 = 810 and 519 - 99 = 420.
  adjustSize();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

void OVAboutView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

// The base class runs first, so that acceptance is settled before anyone is told. The handler is
// moved out and cleared before the call, so a second close event cannot run it again.
void OVAboutView::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (event->isAccepted() && closed_) {
    auto closed = std::move(closed_);
    closed_ = nullptr;
    closed();
  }
}
