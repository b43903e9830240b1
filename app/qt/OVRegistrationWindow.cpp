#include "app/qt/OVRegistrationWindow.h"

#include <QAbstractScrollArea>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QShortcut>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <tuple>

#include "app/qt/OVButton.h"
#include "app/qt/OVScreenRoom.h"
#include "app/qt/OVTermsLoadingSheet.h"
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

constexpr int kLowerTop = OVRegistrationWindow::kTopMargin + kOVUpperPageHeight;
constexpr int kPanelTop = kLowerTop + kOVLowerPageHeight + OVRegistrationWindow::kStripGap;

// Whether a person sees the middle of `widget`: shown, and not under another widget.
bool uncovered(const QWidget* widget) {
  return widget->isVisible() && widget->visibleRegion().contains(widget->rect().center());
}

// What a person sees of `control`: a text view shows its page of text, which covers the view.
const QWidget* shownPart(const QWidget* control) {
  if (const auto* area = qobject_cast<const QAbstractScrollArea*>(control)) return area->viewport();
  return control;
}

}  // namespace

OVRegistrationWindow::OVRegistrationWindow(Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), surfaces_(std::make_shared<Surfaces>(this)) {
  setWindowTitle("Tidewell");
  setWindowIcon(ovu_tidewellIcon());
  ovu_setWhiteBackground(this);
  const int lowerTop = kLowerTop;
  const int panelTop = kPanelTop;
  // Its height stays; its width follows the screen (fitTheScreen) and may be narrowed by hand.
  setMinimumSize(kOVMinimumPageWidth, naturalSize().height());
  setMaximumSize(naturalSize());
  resize(naturalSize());

  upperClip_ = new QWidget(this);
  upperClip_->setGeometry(0, kTopMargin, kOVPageWidth, kOVUpperPageHeight);
  upperStrip_ = makeStrip(upperClip_, 2, kOVUpperPageHeight);
  lowerClip_ = new QWidget(this);
  lowerClip_->setGeometry(0, lowerTop, kOVPageWidth, kOVLowerPageHeight);
  lowerStrip_ = makeStrip(lowerClip_, 3, kOVLowerPageHeight);

  buttonPanel_ = new OVButtonView(this);
  buttonPanel_->setGeometry(0, panelTop, kOVPageWidth, kPanelHeight);
  versionLabel_ = new QLabel(buttonPanel_);
  ovu_applyTextStyle(versionLabel_, OVTextStyle::Caption);
  ovu_setPlainText(versionLabel_, "v " + options_.marketingVersion);
  goBackButton_ = new OVButton("Back", buttonPanel_);
  doNextButton_ = new OVButton("Next", buttonPanel_);
  doNextButton_->setDefault(true);
  // Back holding the keyboard becomes the default (it takes Enter and is drawn filled) and Next
  // gives way for that time, so the button drawn filled is the one Enter presses.
  goBackButton_->setAutoDefault(true);
  goBackButton_->installEventFilter(this);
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

QSize OVRegistrationWindow::naturalSize() { return {kOVPageWidth, kPanelTop + kPanelHeight}; }

std::shared_ptr<OVWizardSurfaces> OVRegistrationWindow::surfaces() const { return surfaces_; }

void OVRegistrationWindow::attach(std::shared_ptr<OVRegistrationWizard> attached) {
  wizard_ = std::move(attached);
  std::weak_ptr<OVRegistrationWizard> weak = wizard_;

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

int OVRegistrationWindow::upperStripOrigin(OVWizardState state, int pageWidth) {
  return state == OVWizardState::ServerAndUsername ? 0 : pageWidth;
}

int OVRegistrationWindow::lowerStripOrigin(OVWizardState state, int pageWidth) {
  switch (state) {
    case OVWizardState::ServerAndUsername:
      return 0;
    case OVWizardState::NativeCredentials:
    case OVWizardState::WebLogin:
      return pageWidth;
    case OVWizardState::Registered:
      break;
  }
  return 2 * pageWidth;
}

int OVRegistrationWindow::upperOrigin() const { return upperPage_ * width(); }
int OVRegistrationWindow::lowerOrigin() const { return lowerPage_ * width(); }

bool OVRegistrationWindow::stripsInPlace() const {
  return upperStrip_->pos() == QPoint(-upperOrigin(), 0) &&
         lowerStrip_->pos() == QPoint(-lowerOrigin(), 0);
}

void OVRegistrationWindow::pagesChanged(OVWizardState state, OVWizardState) {
  if (!wizard_) return;
  const OVRegistrationWizard& wizard = *wizard_;
  const bool arriving = state != shownState_;
  makePagesOf(state);
  if (arriving) slideStrips(state);

  // The page's field takes the keyboard when the page arrives, when the licence uncovers it and,
  // on the credentials page, when its fields come back from behind the spinner: hiding them
  // moved the keyboard on to Back. A field behind the terms sheet gets it as the sheet closes.
  const bool eulaShown = wizard.eulaPage().shown;
  const bool uncovering = eulaShown_ && !eulaShown;
  const bool pageTakesFocus = !eulaShown && (arriving || uncovering);
  const OVServerUsernamePage& serverPage = wizard.serverUsernamePage();
  const bool focusMoved = serverPage.focus != lastFocus_;
  lastFocus_ = serverPage.focus;
  if (serverAddressView_ != nullptr) {
    serverAddressView_->display(serverPage, state == OVWizardState::ServerAndUsername &&
                                                (pageTakesFocus || (!eulaShown && focusMoved)));
  }
  if (usernameView_ != nullptr) usernameView_->display(wizard.usernamePage());
  const OVPasswordPage& passwordPage = wizard.passwordPage();
  const bool fieldsUsable = passwordPage.passwordFieldShown && passwordPage.fieldsEnabled;
  const bool fieldsCameBack = fieldsUsable && !credentialFieldsUsable_;
  credentialFieldsUsable_ = fieldsUsable;
  if (passwordView_ != nullptr) {
    passwordView_->display(passwordPage, state == OVWizardState::NativeCredentials &&
                                             (pageTakesFocus || (!eulaShown && fieldsCameBack)));
  }
  if (messageSpinnerView_ != nullptr) messageSpinnerView_->display(wizard.messageSpinnerPage());

  const OVButtonPanel& buttons = wizard.buttonPanel();
  buttonPanel_->setVisible(buttons.shown);
  goBackButton_->setVisible(buttons.backShown);
  goBackButton_->setEnabled(buttons.backEnabled);
  doNextButton_->setText(QString::fromStdString(buttons.nextTitle));
  doNextButton_->setVisible(buttons.nextShown);
  doNextButton_->setEnabled(buttons.nextEnabled);

  if (eulaShown && !eulaPrepared_) {
    eulaView_->viewWillAppear();
    eulaPrepared_ = true;
  }
  eulaView_->setVisible(eulaShown);
  if (eulaShown) eulaView_->raise();
  // The licence holds the keyboard while it covers the pages: its text scrolls with the keys,
  // and Enter agrees.
  if (eulaShown && !eulaShown_) eulaView_->textView()->setFocus();
  eulaShown_ = eulaShown;
}

void OVRegistrationWindow::makePagesOf(OVWizardState state) {
  std::weak_ptr<OVRegistrationWizard> weak = wizard_;
  if (upperStripOrigin(state, 1) == 0) {
    if (serverAddressView_ == nullptr) {
      serverAddressView_ = addPage(new OVServerUsernameView(upperStrip_), 0);
      serverAddressView_->onTextChanged([weak](const std::string& server, const std::string& user) {
        if (auto wizard = weak.lock()) {
          wizard->serverUsernamePage().serverAddressText = server;
          wizard->serverUsernamePage().usernameText = user;
          wizard->serverUsernameTextDidChange();
        }
      });
    }
  } else if (usernameView_ == nullptr) {
    usernameView_ = addPage(new OVUsernameView(upperStrip_), 1);
  }
  switch (lowerStripOrigin(state, 1)) {
    case 0:
      if (messageSpinnerView_ == nullptr) {
        messageSpinnerView_ = addPage(new OVMessageSpinnerView(lowerStrip_), 0);
      }
      break;
    case 1:
      if (passwordView_ == nullptr) {
        passwordView_ = addPage(new OVPasswordView(lowerStrip_), 1);
        passwordView_->onTextChanged([weak](const std::string& password, const std::string& pin) {
          if (auto wizard = weak.lock()) {
            wizard->passwordPage().passwordText = password;
            wizard->passwordPage().pinText = pin;
            wizard->passwordTextDidChange();
          }
        });
      }
      break;
    default:
      if (registeredView_ == nullptr) {
        registeredView_ = addPage(new OVRegisteredView(lowerStrip_), 2);
      }
      break;
  }
}

template <typename Page>
Page* OVRegistrationWindow::addPage(Page* page, int index) {
  page->setGeometry(index * width(), 0, width(), page->parentWidget()->height());
  // A child made after its window was shown stays hidden until it is shown itself.
  page->show();
  // A widget made late joins the end of its window's chain for the keyboard, behind the button
  // panel: the panel's buttons move behind the page's last field, so that Tab still goes from
  // the page's fields to Back and Next, as on the screen.
  QWidget* last = nullptr;
  for (QWidget* next = page->nextInFocusChain(); page->isAncestorOf(next);
       next = next->nextInFocusChain()) {
    if (next->focusPolicy() & Qt::TabFocus) last = next;
  }
  if (last != nullptr) {
    QWidget::setTabOrder(last, goBackButton_);
    QWidget::setTabOrder(goBackButton_, doNextButton_);
  }
  return page;
}

void OVRegistrationWindow::slideStrips(OVWizardState state) {
  // The pages by number, so that a change of width keeps them in view.
  upperPage_ = upperStripOrigin(state, 1);
  lowerPage_ = lowerStripOrigin(state, 1);
  const bool animate = shownState_.has_value() && isVisible();
  shownState_ = state;
  for (auto [strip, origin] :
       {std::pair{upperStrip_, upperOrigin()}, std::pair{lowerStrip_, lowerOrigin()}}) {
    const QPoint target(-origin, 0);
    // A slide still under way heads for a state that has gone (two changes in one turn leave a
    // strip where it was, the first slide still running): it stops where it is.
    for (auto* slide : strip->findChildren<QPropertyAnimation*>(Qt::FindDirectChildrenOnly))
      slide->stop();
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

void OVRegistrationWindow::layOutPages() {
  const int pageWidth = width();
  // Only the widths change, so that every part keeps its own height and place.
  auto setWidth = [](QWidget* widget, int w) { widget->resize(w, widget->height()); };
  setWidth(upperClip_, pageWidth);
  setWidth(lowerClip_, pageWidth);
  setWidth(upperStrip_, 2 * pageWidth);
  setWidth(lowerStrip_, 3 * pageWidth);
  const std::pair<QWidget*, int> pages[] = {{serverAddressView_, 0},
                                            {usernameView_, 1},
                                            {messageSpinnerView_, 0},
                                            {passwordView_, 1},
                                            {registeredView_, 2}};
  for (auto [page, index] : pages) {
    if (page != nullptr) page->setGeometry(index * pageWidth, 0, pageWidth, page->height());
  }
  for (QWidget* part :
       {static_cast<QWidget*>(buttonPanel_), webPlaceholder_, static_cast<QWidget*>(eulaView_)})
    setWidth(part, pageWidth);
  if (applicationMenu_ != nullptr) setWidth(applicationMenu_->parentWidget(), pageWidth);
  // A slide under way ends at once, at the page of the new width.
  for (QWidget* strip : {upperStrip_, lowerStrip_}) {
    for (auto* slide : strip->findChildren<QPropertyAnimation*>()) slide->stop();
  }
  upperStrip_->move(-upperOrigin(), 0);
  lowerStrip_->move(-lowerOrigin(), 0);
}

void OVRegistrationWindow::fitTheScreen() {
  QScreen* screen = this->screen();
  if (screen == nullptr) return;
  if (fittedScreen_ != screen) {
    if (fittedScreen_) disconnect(fittedScreen_, nullptr, this, nullptr);
    fittedScreen_ = screen;
    connect(screen, &QScreen::availableGeometryChanged, this, [this] { fitTheScreen(); });
  }
  // The frame too must fit; before the window is first shown its frame is not known, and the
  // window manager keeps a window that fits within the area where it places it.
  const QMargins frame = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
  const int room = ovu_contentRoom(*screen, frame).width();
  const int width = std::clamp(room, minimumWidth(), maximumWidth());
  if (width == this->width()) return;
  resize(width, height());
  // Inside showEvent the resize event may wait for the next show: the pages follow now.
  layOutPages();
}

void OVRegistrationWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOutPages();
}

void OVRegistrationWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  fitTheScreen();
  if (windowHandle() != nullptr) {
    connect(windowHandle(), &QWindow::screenChanged, this, &OVRegistrationWindow::fitTheScreen,
            Qt::UniqueConnection);
  }
}

QPushButton* OVRegistrationWindow::defaultButton() const {
  for (QPushButton* button :
       {static_cast<QPushButton*>(eulaView_->agreeButton()),
        static_cast<QPushButton*>(goBackButton_), static_cast<QPushButton*>(doNextButton_)}) {
    if (button->isDefault() && button->isEnabled() && uncovered(button)) return button;
  }
  return nullptr;
}

void OVRegistrationWindow::keyPressEvent(QKeyEvent* event) {
  // Return and Enter that no field or button took, as a dialog takes them.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (QPushButton* button = defaultButton()) {
      button->click();
      event->accept();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

bool OVRegistrationWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == goBackButton_ &&
      (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) &&
      static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
    doNextButton_->setDefault(event->type() == QEvent::FocusOut);
  }
  return QWidget::eventFilter(watched, event);
}

bool OVRegistrationWindow::inView(const QWidget* control) const {
  if (!control->isVisible()) return false;
  const QWidget* shown = shownPart(control);
  for (auto [clip, strip, page] : {std::tuple{upperClip_, upperStrip_, upperPage_},
                                   std::tuple{lowerClip_, lowerStrip_, lowerPage_}}) {
    if (!strip->isAncestorOf(shown)) continue;
    // Judged where the strip is heading, not where a slide has it now: a key pressed during a
    // slide goes to the page arriving, never to the one leaving.
    const QPoint middle =
        shown->mapTo(strip, shown->rect().center()) - QPoint(page * clip->width(), 0);
    if (!clip->rect().contains(middle)) return false;
    // Nothing stacked above the clip (the licence, the web login) covers that spot.
    const QPoint inWindow = clip->mapTo(this, middle);
    const QObjectList& parts = children();
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
      const auto* widget = qobject_cast<const QWidget*>(*part);
      if (widget == nullptr || widget->isWindow() || !widget->isVisible() ||
          !widget->geometry().contains(inWindow)) {
        continue;
      }
      return widget == clip;
    }
    return false;
  }
  return uncovered(shown);
}

bool OVRegistrationWindow::focusNextPrevChild(bool next) {
  // The pages slid out of view stay shown inside their strips, and the pages under the licence
  // stay shown under it: the toolkit's own chain would give their fields the keyboard.
  QWidget* from = focusWidget() != nullptr ? focusWidget() : this;
  QWidget* candidate = from;
  for (int step = 0; step < 1000; ++step) {
    candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
    if (candidate == nullptr || candidate == from) break;
    if ((candidate->focusPolicy() & Qt::TabFocus) && candidate->isEnabled() &&
        candidate->window() == this && inView(candidate)) {
      candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    }
  }
  return false;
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
  if (!webSurfacesTried_ && options_.webSurfaces) {
    // The first web surfaces take seconds to make (the web engine loads), during which nothing
    // moves: the sheet's frame says that the terms are coming, and they load once it is drawn.
    new OVTermsLoadingSheet(this, [this, html, answer = std::move(answer)]() mutable {
      presentTermsOnWebSurfaces(html, std::move(answer));
    });
    return;
  }
  presentTermsOnWebSurfaces(html, std::move(answer));
}

void OVRegistrationWindow::presentTermsOnWebSurfaces(const std::string& html,
                                                     std::function<void(bool)> answer) {
  if (OVWizardSurfaces* web = webSurfaces()) {
    // The sheet hands the keyboard back to this window as it closes, where a window manager
    // would, also in a session without one; the page's field then holds it.
    QPointer<OVRegistrationWindow> window(this);
    web->presentTermsOfService(html, [window, answer = std::move(answer)](bool accepted) {
      if (window && window->isVisible() && !window->isActiveWindow()) window->activateWindow();
      answer(accepted);
    });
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
