#include "app/qt/tests/OVWidgetTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QTest>
#include <QWidget>
#include <chrono>

// Read by the leak checker of sanitized builds, ignored elsewhere. fontconfig keeps its
// configuration for the life of the process and frees it only when asked to shut down, which
// Qt never does; the leak checker would report that cache as lost.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

QApplication& ovu_testApplication() {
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

bool ovu_waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, 10000); }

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
