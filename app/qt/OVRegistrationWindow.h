#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/OVRegistrationWizard.h"
#include "app/core/OVWizardState.h"
#include "app/qt/OVApplicationMenu.h"
#include "app/qt/OVWebSurface.h"
#include "app/qt/OVWizardPageViews.h"

class QLabel;
class QMenu;
class QPushButton;
class QScreen;
class OVButton;
class OVButtonView;
class OVEulaView;
class OVMessageSpinnerView;
class OVPasswordView;
class OVRegisteredView;
class OVServerUsernameView;
class OVUsernameView;

// Tidewell's registration window: two strips of pages that slide by whole pages as the wizard
// changes state, the Back and Next panel, the version line, the licence overlay and, from
// outside, the web surfaces. It draws the wizard's page models and hands the user's actions to
// the wizard.
//
// The keyboard: a page that arrives, or whose fields come back (after the spinner of the terms'
// acceptance or of a refused attempt), or that the licence uncovers, gives the keyboard to the
// field it asks for; while the licence shows, its text holds the keyboard. Enter (also the
// keypad's) presses the page's default button when it is enabled and shown: the licence's
// I Agree, else Next or Register; while Back holds the keyboard, Back is the default, drawn
// filled, as in a dialog. Tab and Shift+Tab go only to the controls a person sees: never to a
// page slid out of view, nor under the licence; during a slide, a page counts where its strip is
// heading. A slide that a new one overtakes stops, so the strips end on the latest state's pages.
//
// The size: one page (kOVPageWidth) wide where the screen has room; on a screen whose available
// area is narrower, as narrow as that area (down to kOVMinimumPageWidth), the pages with it.
//
//   auto* window = new OVRegistrationWindow(options);
//   environment.surfaces = window->surfaces();
//   auto wizard = OVRegistrationWizard::create(settings, environment);
//   window->attach(wizard);
//   wizard->load();
class OVRegistrationWindow : public QWidget {
 public:
  static constexpr int kTopMargin = 40;
  static constexpr int kPanelHeight = 64;
  static constexpr int kStripGap = 16;
  static constexpr int kAnimationMilliseconds = 300;

  struct Options {
    // The client's marketing version, shown as "v <version>".
    std::string marketingVersion;
    // Makes the web surfaces, when the wizard first shows one; none, or a factory that makes
    // none, gives a placeholder in their place.
    OVWebSurfaceFactory webSurfaces;
    // The application menu, in a menu bar along the top; none set: no menu bar.
    OVApplicationActions applicationActions;
  };

  explicit OVRegistrationWindow(Options options, QWidget* parent = nullptr);
  ~OVRegistrationWindow() override;

  // The window's size where the screen has room for it.
  static QSize naturalSize();

  // What the wizard draws through; give it to the wizard before attaching it.
  std::shared_ptr<OVWizardSurfaces> surfaces() const;
  // Shows `wizard` and sends it the user's actions; the window keeps it.
  void attach(std::shared_ptr<OVRegistrationWizard> attached);
  const std::shared_ptr<OVRegistrationWizard>& wizard() const { return wizard_; }

  // Called when the window closes, whatever closed it.
  void onClose(std::function<void()> f) { closed_ = std::move(f); }

  // The horizontal offset each strip shows (the x of its bounds origin) for `state`, with pages
  // `pageWidth` wide.
  static int upperStripOrigin(OVWizardState state, int pageWidth = kOVPageWidth);
  static int lowerStripOrigin(OVWizardState state, int pageWidth = kOVPageWidth);
  // Where each strip's bounds origin is now; during a slide, where it is heading.
  int upperOrigin() const;
  int lowerOrigin() const;
  // True once both strips show the pages of the current state, their slides ended.
  bool stripsInPlace() const;

  // The pages, each made when the wizard first shows a state that has it, and null until then:
  // a window that never enrols holds no credentials page, an enrolled one no fields at all.
  OVServerUsernameView* serverAddressView() const { return serverAddressView_; }
  OVUsernameView* usernameView() const { return usernameView_; }
  OVMessageSpinnerView* messageSpinnerView() const { return messageSpinnerView_; }
  OVPasswordView* passwordView() const { return passwordView_; }
  OVRegisteredView* registeredView() const { return registeredView_; }
  OVEulaView* eulaView() const { return eulaView_; }
  OVButtonView* buttonPanel() const { return buttonPanel_; }
  OVButton* goBackButton() const { return goBackButton_; }
  OVButton* doNextButton() const { return doNextButton_; }
  QLabel* versionLabel() const { return versionLabel_; }
  // The application menu, or null without one.
  QMenu* applicationMenu() const { return applicationMenu_; }
  // Stands in for the web login when there are no web surfaces.
  QWidget* webPlaceholder() const { return webPlaceholder_; }
  // The button Enter presses now: the page's default button, shown, enabled and not covered;
  // null when there is none.
  QPushButton* defaultButton() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  class Surfaces;

  // Whether a person sees `control` once the slides under way have ended: on the page its strip
  // is heading for and not covered, or, outside the strips, shown and not covered.
  bool inView(const QWidget* control) const;
  void pagesChanged(OVWizardState state, OVWizardState oldState);
  // Makes the pages `state` shows that do not exist yet.
  void makePagesOf(OVWizardState state);
  // Places `page`, just made in its strip, at `index` and shows it; gives it back.
  template <typename Page>
  Page* addPage(Page* page, int index);
  void slideStrips(OVWizardState state);
  // Lays the pages out for the window's width, the strips at the pages of the state shown.
  void layOutPages();
  // Narrows the window to its screen's available area, where that is narrower.
  void fitTheScreen();
  void startWebLogin(const std::string& url);
  void hideWebLogin();
  void presentTermsOfService(const std::string& html, std::function<void(bool)> answer);
  void presentTermsOnWebSurfaces(const std::string& html, std::function<void(bool)> answer);
  void showAppStorePage(const std::string& url);
  void removeAppStorePage();
  // The web surfaces, made on the first call; null without them.
  OVWizardSurfaces* webSurfaces();

  Options options_;
  std::shared_ptr<Surfaces> surfaces_;
  std::shared_ptr<OVRegistrationWizard> wizard_;
  std::shared_ptr<OVWizardSurfaces> web_;
  bool webSurfacesTried_ = false;
  // None until the strips were first placed.
  std::optional<OVWizardState> shownState_;
  // The page each strip shows, or is sliding to.
  int upperPage_ = 0;
  int lowerPage_ = 0;
  OVServerUsernamePage::Focus lastFocus_ = OVServerUsernamePage::UsernameField;
  // Whether the credentials fields were shown and enabled, and the licence shown, when the pages
  // were last drawn.
  bool credentialFieldsUsable_ = false;
  bool eulaShown_ = false;
  // The screen whose available area the window follows.
  QPointer<QScreen> fittedScreen_;

  QWidget* upperClip_;
  QWidget* upperStrip_;
  QWidget* lowerClip_;
  QWidget* lowerStrip_;
  OVServerUsernameView* serverAddressView_ = nullptr;
  OVUsernameView* usernameView_ = nullptr;
  OVMessageSpinnerView* messageSpinnerView_ = nullptr;
  OVPasswordView* passwordView_ = nullptr;
  OVRegisteredView* registeredView_ = nullptr;
  OVEulaView* eulaView_;
  bool eulaPrepared_ = false;
  OVButtonView* buttonPanel_;
  OVButton* goBackButton_;
  OVButton* doNextButton_;
  QLabel* versionLabel_;
  QMenu* applicationMenu_ = nullptr;
  QWidget* webPlaceholder_;
  std::function<void()> closed_;
};
