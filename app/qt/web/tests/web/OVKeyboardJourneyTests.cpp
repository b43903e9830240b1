// The keyboard's way through Tidewell's enrolment: journeys a person takes with the keyboard
// alone (and one Disagree with the mouse), each played with real key events into whatever holds
// the keyboard, never clicking into a field first, through the real window, the real enrolment
// manager and the real terms sheet, against the management server.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTextBrowser>
#include <QWindow>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/core/OVDeskhand.h"
#include "app/core/OVURLOpener.h"
#include "app/core/OVWizardMessages.h"
#include "app/qt/OVButton.h"
#include "app/qt/OVRegistrationWindow.h"
#include "app/qt/OVTidewellApplication.h"
#include "app/qt/OVWizardPageViews.h"
#include "app/qt/web/OVTermsSheet.h"
#include "app/qt/web/OVWebSurfaceFactory.h"
#include "app/qt/web/tests/OVPersonAtTheWindow.h"
#include "foundation/device/OVDevice.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/EnrolmentServer.h"
#include "testsupport/OVRecordingJobControl.h"
#include "testsupport/OVScopedLogLevel.h"

// A namespace of its own: the web tests are compiled as one unit.
namespace ovKeyboardJourney {

constexpr int kJourneyStepTimeoutMs = 30000;
constexpr const char* kJourneyPassword = "difference-engine-4Kp";
// Another account's password: "ada"'s password is refused for "babbage".
constexpr const char* kOtherPassword = "analytical-engine-9Wm";

// One thing a person does or sees. Texts may name "$server" (the server's address) and
// "$password" (the account's password).
struct Step {
  enum Kind { Press, Type, Click, Holds, Says, Reads, Reaches } kind;
  explicit Step(Kind what) : kind(what) {}
  Qt::Key key = Qt::Key_unknown;
  Qt::KeyboardModifiers modifiers = Qt::NoModifier;
  std::string control;  // Holds, Reads, Click: the control, by the name a person gives it
  std::string text;     // Type, Reads: the text; Says: the start of the message shown
  OVWizardState state = OVWizardState::ServerAndUsername;
};

Step press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  Step step(Step::Press);
  step.key = key;
  step.modifiers = modifiers;
  return step;
}
Step shiftTab() { return press(Qt::Key_Tab, Qt::ShiftModifier); }
Step keypadEnter() { return press(Qt::Key_Enter, Qt::KeypadModifier); }
Step withText(Step::Kind kind, std::string control, std::string text) {
  Step step{kind};
  step.control = std::move(control);
  step.text = std::move(text);
  return step;
}
Step type(std::string text) { return withText(Step::Type, {}, std::move(text)); }
Step click(std::string control) { return withText(Step::Click, std::move(control), {}); }
Step holds(std::string control) { return withText(Step::Holds, std::move(control), {}); }
Step says(std::string text) { return withText(Step::Says, {}, std::move(text)); }
Step reads(std::string control, std::string text) {
  return withText(Step::Reads, std::move(control), std::move(text));
}
Step reaches(OVWizardState state) {
  Step step(Step::Reaches);
  step.state = state;
  return step;
}

struct Journey {
  const char* name;
  std::vector<Step> steps;
};

class JourneyBrowser : public OVURLOpener {
 public:
  bool openURL(const std::string&, OVError*) override { return true; }
};

// Tidewell on a fresh home, before the licence, with a server that wants its terms accepted
// with the password and has no discovery service (the window asks for the server).
class JourneyTidewell {
 public:
  JourneyTidewell() : home_(OV_BEACONER_PROGRAM, BeaconerHome::Device::NotEnrolled) {
    OVSettings settings = home_.settings();
    settings.silentRegistrationFile.clear();
    settings.enrolmentDiscoveryHost = "127.0.0.1:1";
    settings.appInstallFolders = {"/opt/Tidewell"};
    std::filesystem::create_directories(home_.dataFolder());
    enrolment_ =
        std::make_unique<EnrolmentServer>(home_.pki(), home_.server().checkinURL(), settings);
    enrolment_->addAccount({"ada", EnrolmentServer::Scheme::Password, kJourneyPassword, ""});
    enrolment_->addAccount({"babbage", EnrolmentServer::Scheme::Password, kOtherPassword, ""});
    enrolment_->serveTerms("<html><body><h1>Terms of Service</h1><p>Be kind.</p></body></html>");
    enrolment_->requireTerms(enrolment_->url(EnrolmentServer::kTermsPath), "journey-terms-token");

    OVTidewellApplication::Options options;
    options.settings = settings;
    options.app = {1000, "tester", "/opt/Tidewell/Tidewell"};
    options.deskhand = std::make_shared<OVDeskhand>(settings, std::make_shared<OVDevice>(settings),
                                                    std::make_shared<OVRecordingJobControl>(),
                                                    std::make_shared<JourneyBrowser>());
    options.webSurfaces = ovu_webSurfaceFactory(settings, [](const std::string&) {});
    options.quit = [] {};
    tidewell_ = std::make_unique<OVTidewellApplication>(std::move(options));
  }

  bool start() { return tidewell_->start(); }
  OVRegistrationWindow* window() const { return tidewell_->registrationWindow(); }
  std::string serverAddress() const { return enrolment_->serverAddress(); }

 private:
  BeaconerHome home_;
  std::unique_ptr<EnrolmentServer> enrolment_;
  std::unique_ptr<OVTidewellApplication> tidewell_;
};

// Plays a journey's steps at a Tidewell, stopping at the first that fails.
class JourneyPlayer {
 public:
  JourneyPlayer(JourneyTidewell& tidewell, OVPersonAtTheWindow& person)
      : tidewell_(tidewell), person_(person), window_(tidewell.window()) {}

  bool play(const Step& step) {
    switch (step.kind) {
      case Step::Press:
        return expect(person_.press(step.key, step.modifiers), person_.lastObstacle());
      case Step::Type:
        return expect(person_.typeOnKeyboard(QString::fromStdString(fill(step.text))),
                      person_.lastObstacle());
      case Step::Click: {
        auto* button = qobject_cast<QAbstractButton*>(control(step.control));
        return expect(button != nullptr && person_.click(button),
                      step.control + ": " + person_.lastObstacle());
      }
      case Step::Holds: {
        const bool held = QTest::qWaitFor(
            [&] {
              QWidget* wanted = control(step.control);
              return wanted != nullptr && QApplication::focusWidget() == wanted &&
                     OVPersonAtTheWindow::obstacle(shownPart(wanted)).empty();
            },
            kJourneyStepTimeoutMs);
        QWidget* wanted = control(step.control);
        const std::string obstacle =
            wanted ? OVPersonAtTheWindow::obstacle(shownPart(wanted)) : "its page was never made";
        return expect(held, "the keyboard is at " + OVPersonAtTheWindow::keyboardHolder() +
                                ", not at " + step.control +
                                (obstacle.empty() ? "" : " (" + obstacle + ")"));
      }
      case Step::Says: {
        std::string shown;
        const bool said = QTest::qWaitFor(
            [&] {
              shown = pageMessage();
              return shown.rfind(step.text, 0) == 0;
            },
            kJourneyStepTimeoutMs);
        return expect(said, "the page says \"" + shown + "\"");
      }
      case Step::Reads: {
        auto* field = qobject_cast<QLineEdit*>(control(step.control));
        const std::string text = field ? field->text().toStdString() : "(no such field)";
        return expect(text == fill(step.text), step.control + " reads \"" + text + "\"");
      }
      case Step::Reaches: {
        const bool reached = QTest::qWaitFor(
            [&] { return window_->wizard()->state() == step.state; }, kJourneyStepTimeoutMs * 2);
        return expect(reached,
                      "the wizard is in state " +
                          std::to_string(static_cast<unsigned>(window_->wizard()->state())) +
                          "; the page says \"" + pageMessage() + "\"");
      }
    }
    return false;
  }

  // Why the last step failed.
  const std::string& why() const { return why_; }

 private:
  bool expect(bool done, const std::string& why) {
    if (!done) why_ = why;
    return done;
  }

  std::string fill(std::string text) const {
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"$server", tidewell_.serverAddress()},
          {"$password", kJourneyPassword}}) {
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name)) {
        text.replace(at, name.size(), value);
      }
    }
    return text;
  }

  QWidget* control(const std::string& name) const {
    OVTermsSheet* sheet = window_->findChild<OVTermsSheet*>();
    if (name == "the licence") return window_->eulaView()->textView();
    if (name == "I Agree") return window_->eulaView()->agreeButton();
    // The pages are made when first shown: null before then.
    OVServerUsernameView* serverPage = window_->serverAddressView();
    OVPasswordView* credentials = window_->passwordView();
    if (name == "the user name") return serverPage ? serverPage->usernameField() : nullptr;
    if (name == "the server") return serverPage ? serverPage->serverAddressField() : nullptr;
    if (name == "the password") return credentials ? credentials->passwordField() : nullptr;
    if (name == "Back") return window_->goBackButton();
    if (name == "Next" || name == "Register") return window_->doNextButton();
    if (name == "Agree") return sheet ? sheet->agreeButton() : nullptr;
    if (name == "Disagree") return sheet ? sheet->declineButton() : nullptr;
    return nullptr;
  }

  // What a person sees of `control`: a text view's page of text, which covers the view.
  static const QWidget* shownPart(QWidget* control) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(control)) return area->viewport();
    return control;
  }

  // The message of the page in view, empty without one.
  std::string pageMessage() const {
    for (QLabel* label :
         {window_->messageSpinnerView() ? window_->messageSpinnerView()->messageLabel() : nullptr,
          window_->passwordView() ? window_->passwordView()->messageLabel() : nullptr}) {
      if (label && OVPersonAtTheWindow::obstacle(label).empty()) return label->text().toStdString();
    }
    return {};
  }

  JourneyTidewell& tidewell_;
  OVPersonAtTheWindow& person_;
  OVRegistrationWindow* window_;
  std::string why_;
};

// The steps from the licence to the server, agreed and typed with the keyboard alone.
std::vector<Step> toTheServer() {
  return {holds("the licence"), press(Qt::Key_Return), holds("the user name"),
          type("ada"),          press(Qt::Key_Return), holds("the server")};
}

// `first` followed by `then`.
std::vector<Step> andThen(std::vector<Step> first, const std::vector<Step>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

TEST(OVKeyboardJourneyTest, EveryJourneyOfThePersonAtTheKeyboardEnrols) {
  const std::vector<Step> toTheTerms =
      andThen(toTheServer(), {type("$server"), press(Qt::Key_Return), holds("Agree")});
  const std::vector<Step> registerWithEnter = {holds("the password"), type("$password"),
                                               press(Qt::Key_Return),
                                               reaches(OVWizardState::Registered)};
  const std::vector<Journey> journeys = {
      {"the keyboard alone from the licence to the registered page",
       andThen(toTheTerms, andThen({press(Qt::Key_Return)}, registerWithEnter))},
      {"the keypad's Enter on each page",
       {holds("the licence"), keypadEnter(), holds("the user name"), type("ada"), keypadEnter(),
        holds("the server"), type("$server"), keypadEnter(), holds("Agree"), keypadEnter(),
        holds("the password"), type("$password"), keypadEnter(),
        reaches(OVWizardState::Registered)}},
      // Tab and Shift+Tab visit each page's controls in their order on the screen: the user
      // name, then the server beside it, then Next; on the sheet Disagree, then Agree; on the
      // password page the password, Back, then Register.
      {"Tab in the order of the screen on each page and on the sheet",
       {holds("the licence"),
        press(Qt::Key_Return),
        holds("the user name"),
        type("ada"),
        press(Qt::Key_Tab),
        holds("Next"),
        press(Qt::Key_Tab),
        holds("the user name"),
        shiftTab(),
        holds("Next"),
        shiftTab(),
        holds("the user name"),
        press(Qt::Key_Return),
        holds("the server"),
        shiftTab(),
        holds("the user name"),
        press(Qt::Key_Tab),
        holds("the server"),
        type("$server"),
        press(Qt::Key_Tab),
        holds("Next"),
        press(Qt::Key_Tab),
        holds("the user name"),
        reads("the user name", "ada"),
        shiftTab(),
        shiftTab(),
        holds("the server"),
        reads("the server", "$server"),
        press(Qt::Key_Return),
        holds("Agree"),
        shiftTab(),
        holds("Disagree"),
        press(Qt::Key_Tab),
        holds("Agree"),
        press(Qt::Key_Return),
        holds("the password"),
        type("$password"),
        press(Qt::Key_Tab),
        holds("Back"),
        press(Qt::Key_Tab),
        holds("Register"),
        press(Qt::Key_Tab),
        holds("the password"),
        shiftTab(),
        holds("Register"),
        press(Qt::Key_Return),
        reaches(OVWizardState::Registered)}},
      // A refused password is selected once its field is back, so the password typed next
      // replaces it.
      {"a refused password, then the right one",
       andThen(toTheTerms,
               {press(Qt::Key_Return), holds("the password"), type("wrong-password"),
                press(Qt::Key_Return), says("Incorrect username or passcode"),
                holds("the password"), type("$password"), reads("the password", "$password"),
                press(Qt::Key_Return), reaches(OVWizardState::Registered)})},
      // Back after a refusal stays on the server page, whose user name is selected, so the
      // name typed next replaces it. Each key after Back and after the password page arrives is
      // pressed at once, while the pages still slide: it lands on the page arriving.
      {"a refused password, Back, the user name corrected, keys pressed while the pages slide",
       {holds("the licence"),
        press(Qt::Key_Return),
        holds("the user name"),
        type("babbage"),
        press(Qt::Key_Return),
        holds("the server"),
        type("$server"),
        press(Qt::Key_Return),
        holds("Agree"),
        press(Qt::Key_Return),
        holds("the password"),
        type("$password"),
        press(Qt::Key_Return),
        says("Incorrect username or passcode"),
        holds("the password"),
        shiftTab(),
        shiftTab(),
        holds("Back"),
        press(Qt::Key_Return),
        reaches(OVWizardState::ServerAndUsername),
        type("ada"),
        press(Qt::Key_Return),
        reaches(OVWizardState::NativeCredentials),
        type("$password"),
        shiftTab(),
        holds("Register"),
        press(Qt::Key_Return),
        reaches(OVWizardState::Registered)}},
      // Declining says why on the first page; the sheet then shown again gives Agree the
      // keyboard, so Enter agrees, whether Disagree was pressed with the keyboard or the mouse.
      {"Disagree with the keyboard, then the sheet again and Enter",
       andThen(toTheTerms, andThen({shiftTab(), holds("Disagree"), press(Qt::Key_Return),
                                    says(kOVTermsDeclinedText), holds("the user name"), type("ada"),
                                    press(Qt::Key_Return), holds("Agree"), press(Qt::Key_Return)},
                                   registerWithEnter))},
      {"Disagree with the mouse, then the sheet again and Enter",
       andThen(toTheTerms,
               andThen({click("Disagree"), says(kOVTermsDeclinedText), holds("the user name"),
                        type("ada"), press(Qt::Key_Return), holds("Agree"), press(Qt::Key_Return)},
                       registerWithEnter))},
      // A port mistyped with a digit too many: the server field keeps the keyboard and what was
      // typed, the person takes the digit back and goes on.
      {"a mistyped server corrected",
       andThen(toTheServer(),
               andThen({type("$server0"), press(Qt::Key_Return),
                        says("The server address is not valid"), holds("the server"),
                        reads("the server", "$server0"), press(Qt::Key_Backspace),
                        press(Qt::Key_Return), holds("Agree"), press(Qt::Key_Return)},
                       registerWithEnter))},
  };

  OVScopedLogLevel levels(OVLog::logLevel());
  for (const Journey& journey : journeys) {
    SCOPED_TRACE(journey.name);
    JourneyTidewell tidewell;
    ASSERT_TRUE(tidewell.start());
    ASSERT_NE(tidewell.window(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tidewell.window(), kJourneyStepTimeoutMs));
    OVPersonAtTheWindow person(kJourneyStepTimeoutMs);
    JourneyPlayer player(tidewell, person);
    for (size_t step = 0; step < journey.steps.size(); ++step) {
      if (!player.play(journey.steps[step])) {
        ADD_FAILURE() << "step " << step + 1 << ": " << player.why();
        break;
      }
    }
  }
}

}  // namespace ovKeyboardJourney
