#include "app/qt/OVRegistrationWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPointer>
#include <QPropertyAnimation>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/qt/OVButton.h"
#include "app/qt/OVTextStyles.h"
#include "app/qt/OVTidewellIcon.h"
#include "app/qt/OVWizardPageViews.h"
#include "foundation/log/OVLog.h"

// The wizard's surfaces, kept by the wizard; they reach the window only while it exists.
class OVRegistrationWindow::Surfaces : public OVWizardSurfaces {
 public:
  explicit Surfaces(OVRegistrationWindow* window) : window_(window) {}

  void pagesChanged(OVWizardState state, OVWizardState oldState) override {
    if (window_) window_->pagesChanged(state, oldState);
  }
  void startWebLogin(const std::string& url) override {
    if (window_) window_->startWebLogin(url);
  }
  void hideWebLogin() override {
    if (window_) window_->hideWebLogin();
  }
  void presentTermsOfService(const std::string& html, std::function<void(bool)> answer) override {
    if (window_) window_->presentTermsOfService(html, std::move(answer));
  }
  void showAppStorePage(const std::string& url) override {
    if (window_) window_->showAppStorePage(url);
  }
  void removeAppStorePage() override {
    if (window_) window_->removeAppStorePage();
  }

 private:
  QPointer<OVRegistrationWindow> window_;
};

namespace {

// A clip of one page's size holding a strip of `pages` pages side by side.
QWidget* makeStrip(QWidget* clip, int pages, int height) {
  auto* strip = new QWidget(clip);
  strip->setGeometry(0, 0, kOVPageWidth * pages, height);
  return strip;
}

}  // namespace

OVRegistrationWindow::OVRegistrationWindow(Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), surfaces_(std::make_shared<Surfaces>(this)) {
  setWindowTitle("Tidewell");
  setWindowIcon(ovu_tidewellIcon());
  ovu_setWhiteBackground(this);
  const int lowerTop = kTopMargin + kOVUpperPageHeight;
  const int panelTop = lowerTop + kOVLowerPageHeight + kStripGap;
  setFixedSize(kOVPageWidth, panelTop + kPanelHeight);

  upperClip_ = new QWidget(this);
  upperClip_->setGeometry(0, kTopMargin, kOVPageWidth, kOVUpperPageHeight);
  upperStrip_ = makeStrip(upperClip_, 2, kOVUpperPageHeight);
  serverAddressView_ = new OVServerUsernameView(upperStrip_);
  serverAddressView_->setGeometry(0, 0, kOVPageWidth, kOVUpperPageHeight);
  usernameView_ = new OVUsernameView(upperStrip_);
  usernameView_->setGeometry(kOVPageWidth, 0, kOVPageWidth, kOVUpperPageHeight);

  lowerClip_ = new QWidget(this);
  lowerClip_->setGeometry(0, lowerTop, kOVPageWidth, kOVLowerPageHeight);
  lowerStrip_ = makeStrip(lowerClip_, 3, kOVLowerPageHeight);
  messageSpinnerView_ = new OVMessageSpinnerView(lowerStrip_);
  messageSpinnerView_->setGeometry(0, 0, kOVPageWidth, kOVLowerPageHeight);
  passwordView_ = new OVPasswordView(lowerStrip_);
  passwordView_->setGeometry(kOVPageWidth, 0, kOVPageWidth, kOVLowerPageHeight);
  registeredView_ = new OVRegisteredView(lowerStrip_);
  registeredView_->setGeometry(2 * kOVPageWidth, 0, kOVPageWidth, kOVLowerPageHeight);

  buttonPanel_ = new OVButtonView(this);
  buttonPanel_->setGeometry(0, panelTop, kOVPageWidth, kPanelHeight);
  versionLabel_ = new QLabel(buttonPanel_);
  ovu_applyTextStyle(versionLabel_, OVTextStyle::Caption);
  ovu_setPlainText(versionLabel_, "v " + options_.marketingVersion);
  goBackButton_ = new OVButton("Back", buttonPanel_);
  doNextButton_ = new OVButton("Next", buttonPanel_);
  doNextButton_->setDefault(true);
  auto* panel = new QHBoxLayout(buttonPanel_);
  panel->setContentsMargins(24, 12, 24, 12);
  panel->addWidget(versionLabel_);
  panel->addStretch();
  panel->addWidget(goBackButton_);
  panel->addSpacing(12);
  panel->addWidget(doNextButton_);

  webPlaceholder_ = new QLabel(this);
  auto* placeholder = static_cast<QLabel*>(webPlaceholder_);
  ovu_applyTextStyle(placeholder, OVTextStyle::Value);
  ovu_setPlainText(placeholder,
                   "The web login cannot be shown here: this Tidewell has no web view.");
  placeholder->setAlignment(Qt::AlignCenter);
  ovu_setWhiteBackground(placeholder);
  placeholder->setGeometry(0, kTopMargin, kOVPageWidth, panelTop - kTopMargin);
  placeholder->hide();

  int menuBarHeight = 0;
  if (options_.applicationActions.about || options_.applicationActions.quit) {
    auto* bar = new QMenuBar(this);
    applicationMenu_ = bar->addMenu("Tidewell");
    ovu_addApplicationActions(applicationMenu_, options_.applicationActions);
    menuBarHeight = bar->sizeHint().height();
    bar->setGeometry(0, 0, kOVPageWidth, menuBarHeight);
  }

  eulaView_ = new OVEulaView(this);
  // Below the menu bar: over it, the licence's black banner took the menu's place, and with it
  // About and Quit, until the licence was agreed to.
  eulaView_->setGeometry(0, menuBarHeight, width(), height() - menuBarHeight);
  eulaView_->hide();
}

OVRegistrationWindow::~OVRegistrationWindow() = default;

std::shared_ptr<OVWizardSurfaces> OVRegistrationWindow::surfaces() const { return surfaces_; }

void OVRegistrationWindow::attach(std::shared_ptr<OVRegistrationWizard> attached) {
  wizard_ = std::move(attached);
  std::weak_ptr<OVRegistrationWizard> weak = wizard_;

  serverAddressView_->onTextChanged([weak](const std::string& server, const std::string& user) {
    if (auto wizard = weak.lock()) {
      wizard->serverUsernamePage().serverAddressText = server;
      wizard->serverUsernamePage().usernameText = user;
      wizard->serverUsernameTextDidChange();
    }
  });
  passwordView_->onTextChanged([weak](const std::string& password, const std::string& pin) {
    if (auto wizard = weak.lock()) {
      wizard->passwordPage().passwordText = password;
      wizard->passwordPage().pinText = pin;
      wizard->passwordTextDidChange();
    }
  });
  eulaView_->onButtonClicked([this, weak](const std::string& identifier) {
    if (auto wizard = weak.lock()) {
      wizard->eulaPage().dontShowAgain = eulaView_->dontShowAgain();
      wizard->eulaButtonClicked(identifier);
    }
  });
  connect(doNextButton_, &QPushButton::clicked, this, [weak] {
    if (auto wizard = weak.lock()) wizard->doNext();
  });
  connect(goBackButton_, &QPushButton::clicked, this, [weak] {
    if (auto wizard = weak.lock()) wizard->goBack();
  });
  // The key that reloads the app store page (the wizard ignores it before the registered page).
  auto* reload = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
  connect(reload, &QShortcut::activated, this, [weak] {
    if (auto wizard = weak.lock()) wizard->reloadAppStorePage();
  });
}

OVWizardSurfaces* OVRegistrationWindow::webSurfaces() {
  // Made when first needed, and tried once: the web engine is the largest part of Tidewell's
  // memory, and most windows never show a web page.
  if (!webSurfacesTried_ && options_.webSurfaces) {
    webSurfacesTried_ = true;
    std::weak_ptr<OVRegistrationWizard> weak = wizard_;
    OVWebSurfaceContext context;
    context.host = this;
    context.eulaOverlay = eulaView_;
    context.decideWebLoginNavigation = [weak](const std::string& url) {
      auto wizard = weak.lock();
      return wizard ? wizard->decideWebLoginNavigation(url) : true;
    };
    web_ = options_.webSurfaces(context);
  }
  return web_.get();
}

int OVRegistrationWindow::upperStripOrigin(OVWizardState state) {
  return state == OVWizardState::ServerAndUsername ? 0 : kOVPageWidth;
}

int OVRegistrationWindow::lowerStripOrigin(OVWizardState state) {
  switch (state) {
    case OVWizardState::ServerAndUsername:
      return 0;
    case OVWizardState::NativeCredentials:
    case OVWizardState::WebLogin:
      return kOVPageWidth;
    case OVWizardState::Registered:
      break;
  }
  return 2 * kOVPageWidth;
}

int OVRegistrationWindow::upperOrigin() const { return upperTarget_; }
int OVRegistrationWindow::lowerOrigin() const { return lowerTarget_; }

bool OVRegistrationWindow::stripsInPlace() const {
  return upperStrip_->pos() == QPoint(-upperTarget_, 0) &&
         lowerStrip_->pos() == QPoint(-lowerTarget_, 0);
}

void OVRegistrationWindow::pagesChanged(OVWizardState state, OVWizardState) {
  if (!wizard_) return;
  const OVRegistrationWizard& wizard = *wizard_;
  const bool arriving = state != shownState_;
  if (arriving) slideStrips(state);

  const OVServerUsernamePage& serverPage = wizard.serverUsernamePage();
  const bool focusMoved = serverPage.focus != lastFocus_;
  lastFocus_ = serverPage.focus;
  serverAddressView_->display(
      serverPage, state == OVWizardState::ServerAndUsername && (arriving || focusMoved));
  usernameView_->display(wizard.usernamePage());
  passwordView_->display(wizard.passwordPage(),
                         state == OVWizardState::NativeCredentials && arriving);
  messageSpinnerView_->display(wizard.messageSpinnerPage());

  const OVButtonPanel& buttons = wizard.buttonPanel();
  buttonPanel_->setVisible(buttons.shown);
  goBackButton_->setVisible(buttons.backShown);
  goBackButton_->setEnabled(buttons.backEnabled);
  doNextButton_->setText(QString::fromStdString(buttons.nextTitle));
  doNextButton_->setVisible(buttons.nextShown);
  doNextButton_->setEnabled(buttons.nextEnabled);

  const bool eulaShown = wizard.eulaPage().shown;
  if (eulaShown && !eulaPrepared_) {
    eulaView_->viewWillAppear();
    eulaPrepared_ = true;
  }
  eulaView_->setVisible(eulaShown);
  if (eulaShown) eulaView_->raise();
}

void OVRegistrationWindow::slideStrips(OVWizardState state) {
  upperTarget_ = upperStripOrigin(state);
  lowerTarget_ = lowerStripOrigin(state);
  const bool animate = shownState_.has_value() && isVisible();
  shownState_ = state;
  for (auto [strip, origin] : {std::pair{upperStrip_, upperTarget_}, {lowerStrip_, lowerTarget_}}) {
    const QPoint target(-origin, 0);
    if (!animate || strip->pos() == target) {
      strip->move(target);
      continue;
    }
    auto* slide = new QPropertyAnimation(strip, "pos", strip);
    slide->setDuration(kAnimationMilliseconds);
    slide->setEndValue(target);
    slide->start(QAbstractAnimation::DeleteWhenStopped);
  }
}

void OVRegistrationWindow::startWebLogin(const std::string& url) {
  if (OVWizardSurfaces* web = webSurfaces()) {
    web->startWebLogin(url);
    return;
  }
  OVLog::log(OVLogLevelError, "No web view to show the web login in");
  webPlaceholder_->show();
  webPlaceholder_->raise();
  if (eulaView_->isVisible()) eulaView_->raise();
}

void OVRegistrationWindow::hideWebLogin() {
  if (web_) web_->hideWebLogin();
  webPlaceholder_->hide();
}

void OVRegistrationWindow::presentTermsOfService(const std::string& html,
                                                 std::function<void(bool)> answer) {
  if (OVWizardSurfaces* web = webSurfaces()) {
    web->presentTermsOfService(html, std::move(answer));
    return;
  }
  // Terms nobody could read are not accepted.
  OVLog::log(OVLogLevelError, "No web view to show the terms of service in; they are declined");
  answer(false);
}

void OVRegistrationWindow::showAppStorePage(const std::string& url) {
  if (OVWizardSurfaces* web = webSurfaces()) web->showAppStorePage(url);
}

void OVRegistrationWindow::removeAppStorePage() {
  if (web_) web_->removeAppStorePage();
}

void OVRegistrationWindow::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (event->isAccepted() && closed_) {
    auto closed = std::move(closed_);
    closed_ = nullptr;
    closed();
  }
}
