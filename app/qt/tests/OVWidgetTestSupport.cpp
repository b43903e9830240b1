#include "app/qt/tests/OVWidgetTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <chrono>

// Read by the leak checker of sanitized builds, ignored elsewhere. fontconfig keeps its
// configuration for the life of the process and frees it only when asked to shut down, which
// Qt never does; the leak checker would report that cache as lost.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

QApplication& ovu_testApplication() {
  // The offscreen platform's own screen (800 by 800) is narrower than the registration window,
  // which narrows to its screen: the pages are drawn on a screen of an ordinary size instead. A
  // screen named in the variable (configfile=) stays.
  if (qgetenv("QT_QPA_PLATFORM") == "offscreen") {
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" OV_ORDINARY_SCREEN);
  }
  static int argc = 1;
  static char name[] = "ov_tidewell_views_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* application = new QApplication(argc, argv);
  return *application;
}

void ovu_saveScreenshot(QWidget* widget, const std::string& name) {
  QDir().mkpath(OV_SCREENSHOT_DIR);
  widget->grab().save(QString(OV_SCREENSHOT_DIR) + "/" + QString::fromStdString(name) + ".png");
}

bool ovu_waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, kOVQtWaitMs); }

bool ovu_pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers) {
  QWindow* window = QGuiApplication::focusWindow();
  if (window == nullptr) return false;
  QTest::keyClick(window, key, modifiers);
  return true;
}

bool ovu_typeOnKeyboard(const QString& text) {
  for (const QChar character : text) {
    QWindow* window = QGuiApplication::focusWindow();
    if (window == nullptr) return false;
    QTest::keyClick(window, character.toLatin1());
  }
  return true;
}

void ovu_clickThroughWindow(QWidget* widget) {
  QWindow* window = widget->window()->windowHandle();
  const QPoint at = window->mapFromGlobal(widget->mapToGlobal(widget->rect().center()));
  QTest::mouseMove(window, at);
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at);
}

namespace {

// Notes whether a menu goes the way it may go from inside its own click: by a deferred delete,
// once the loop is back. Any other end during the click leaves the menu's window handling the
// rest of that click in freed memory. The sanitizers cannot see that: the writes come from the
// toolkit's own code, which they do not instrument, into memory they hold back from reuse.
class MenuEndWatch : public QObject {
 public:
  explicit MenuEndWatch(QMenu* menu) : menu_(menu) {
    menu->installEventFilter(this);
    connection_ = connect(menu, &QObject::destroyed, [this] { ended_ = true; });
  }
  ~MenuEndWatch() override {
    disconnect(connection_);
    if (menu_) menu_->removeEventFilter(this);
  }

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::DeferredDelete) deferred_ = true;
    return false;
  }
  bool endedInsideItsClick() const { return ended_ && !deferred_; }

 private:
  QPointer<QMenu> menu_;
  QMetaObject::Connection connection_;
  bool ended_ = false;
  bool deferred_ = false;
};

}  // namespace

std::string ovu_clickMenuEntry(QMenu* menu, const QString& title) {
  if (menu == nullptr) return "there is no menu";
  if (!QTest::qWaitForWindowExposed(menu, kOVQtWaitMs)) return "the menu is not open";
  QAction* entry = nullptr;
  for (QAction* action : menu->actions()) {
    if (!action->isSeparator() && action->text() == title) entry = action;
  }
  if (entry == nullptr) return "the menu has no entry " + title.toStdString();
  if (!entry->isVisible() || !entry->isEnabled()) {
    return "the entry " + title.toStdString() + " is hidden or disabled";
  }
  // Through the window, not straight to the widget: the desktop's click reaches the menu by way
  // of its window, which goes on handling the click after the menu has acted on it.
  QWindow* window = menu->windowHandle();
  const QPoint at = menu->actionGeometry(entry).center();
  MenuEndWatch watch(menu);
  QTest::mouseMove(window, at);
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at);
  if (watch.endedInsideItsClick()) return "the menu was destroyed while handling its own click";
  return {};
}

void OVScriptedWizardEnrolment::report(OVRegistrationState state) {
  state_ = state;
  if (auto client = client_.lock()) client->registrationStateUpdated(state);
}

void OVScriptedWizardEnrolment::fail(const OVError& error) {
  if (auto client = client_.lock()) client->registrationError(error);
}

void OVScriptedWizardEnrolment::updateUsernameAndServerAddress(
    const std::string& username, const std::optional<std::string>& server) {
  calls.push_back("user " + username + " server " + server.value_or("-"));
}

void OVScriptedWizardEnrolment::updateAuthData(const std::string& authData, const std::string& pin,
                                               bool stateNeedsUpdating) {
  calls.push_back("auth '" + authData + "' pin '" + pin + "'" +
                  (stateNeedsUpdating ? " attempt" : ""));
}

void OVScriptedWizardEnrolment::updateUsername(const std::string& username,
                                               const std::string& authData,
                                               const std::string& pin) {
  calls.push_back("web user '" + username + "' auth '" + authData + "' pin '" + pin + "'");
}

void OVScriptedWizardEnrolment::setTosAccepted(bool accepted) {
  calls.push_back(accepted ? "tos accepted" : "tos declined");
}
