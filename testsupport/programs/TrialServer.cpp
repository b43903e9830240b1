// A local management server that stays up until it is interrupted, for trying the installed
// Tidewell by hand: the enrolment side with accounts that sign in with a password and terms that
// must be agreed to, and the check-in side that the enrolled device is sent to.
//
//   ov_trial_server <folder> [<user name> <password>]...
//
// Without accounts named, "trial@example.com" (password "trial-password") and "other@example.com"
// ("other-password") can enrol: the one's password given for the other is refused.
//
// The test PKI is written into <folder>/pki, readable by every user, so that a user other than
// the one running the server can name its server CA as "caBundle" in their settings file. The
// addresses and that CA are printed, one "name value" a line, then the server waits for SIGINT
// or SIGTERM, telling each request it received within a second of its coming, with the command
// result a check-in carries. SIGUSR1 makes the answer to the next check-in an install command for
// two packages that this server serves.
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/OVSettings.h"
#include "foundation/log/OVLog.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/EnrolmentServer.h"
#include "testsupport/ManagementServer.h"
#include "testsupport/OVTestZip.h"
#include "testsupport/TestPKI.h"

namespace fs = std::filesystem;

namespace {

// Long enough that a person pages through it.
std::string termsPage() {
  std::string html = "<html><body><h1>Terms of Service</h1>";
  for (int paragraph = 1; paragraph <= 40; ++paragraph) {
    html += "<p>" + std::to_string(paragraph) +
            ". This computer is managed by the trial's organisation, which may install and remove "
            "software on it and read what it reports.</p>";
  }
  return html + "<p>The end of the terms.</p></body></html>";
}

// Each install gets a command identifier of its own, so that the device takes every one.
void queueInstall(ManagementServer& checkin, int number) {
  const std::string editor = ovTestZipArchive({{"Editor/app", "the editor's files"}});
  const std::string viewer = ovTestZipArchive({{"Viewer/app", "the viewer's files"}});
  const std::string uuid = "TRIAL-INSTALL-" + std::to_string(number);
  checkin.enqueueCheckin(*CheckinAnswers::install(
      uuid, checkin.checkinHash(),
      {{"com.example.editor", "2.1", "Editor", checkin.publishPackage("editor.zip", editor),
        ovTestSHA256Hex(editor)},
       {"com.example.viewer", "1.0", "Viewer", checkin.publishPackage("viewer.zip", viewer),
        ovTestSHA256Hex(viewer)}}));
  std::cout << "install command " << uuid << " waits for the next check-in" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    std::cerr << "usage: " << argv[0] << " <folder> [<user name> <password>]...\n";
    return 2;
  }
  const fs::path folder = fs::absolute(argv[1]);
  std::vector<std::pair<std::string, std::string>> accounts;
  for (int i = 2; i + 1 < argc; i += 2) accounts.emplace_back(argv[i], argv[i + 1]);
  if (accounts.empty()) {
    accounts = {{"trial@example.com", "trial-password"}, {"other@example.com", "other-password"}};
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  OVLog::setLogLevel(OVLogLevelError);

  try {
    fs::create_directories(folder / "pki");
    TestPKI pki(folder / "pki");
    for (const fs::path& shared : {folder, folder / "pki", pki.serverCA()}) {
      fs::permissions(shared,
                      fs::perms::group_read | fs::perms::others_read |
                          (fs::is_directory(shared) ? fs::perms::group_exec | fs::perms::others_exec
                                                    : fs::perms::none),
                      fs::perm_options::add);
    }
    ManagementServer checkin(pki);
    // The cipher key of the credentials is the same in every user's settings.
    const OVSettings clientSettings = OVSettings::defaultsFrom(OVSettingsEnvironment{});
    EnrolmentServer enrolment(pki, checkin.checkinURL(), clientSettings);
    enrolment.setScriptResultsURL(checkin.scriptResultsURL());
    for (const auto& [user, password] : accounts) {
      enrolment.addAccount({user, EnrolmentServer::Scheme::Password, password, ""});
    }
    enrolment.serveTerms(termsPage());
    std::cout << "enrolment " << enrolment.serverAddress() << "\n"
              << "checkin " << checkin.checkinURL() << "\n"
              << "caBundle " << pki.serverCA().string() << std::endl;
    for (const auto& [user, password] : accounts) {
      std::cout << "account " << user << " " << password << std::endl;
    }

    // The requests are told once a second, as they come.
    size_t toldEnrolments = 0;
    size_t toldCheckins = 0;
    int installs = 0;
    const timespec second{1, 0};
    for (int signal = 0; signal != SIGINT && signal != SIGTERM;
         signal = sigtimedwait(&signals, nullptr, &second)) {
      if (signal == SIGUSR1) queueInstall(checkin, ++installs);
      const std::vector<EnrolmentServer::Exchange> exchanges = enrolment.exchanges();
      for (; toldEnrolments < exchanges.size(); ++toldEnrolments) {
        const LocalServer::Request& http = exchanges[toldEnrolments].http;
        std::cout << "enrolment request " << http.method << " " << http.path << " ("
                  << http.body.size() << " bytes)" << std::endl;
      }
      const std::vector<ManagementServer::CheckinExchange> checkins = checkin.checkinExchanges();
      for (; toldCheckins < checkins.size(); ++toldCheckins) {
        const ManagementServer::CheckinExchange& exchange = checkins[toldCheckins];
        std::cout << "check-in from " << exchange.http.clientCommonName << std::endl;
        const std::string result = exchange.request && exchange.request->commandResult()
                                       ? exchange.request->commandResult()->redactedDescription()
                                       : "";
        if (!result.empty()) std::cout << "  command result (redacted):\n" << result << std::flush;
      }
    }
    std::cout << "stopped; certificates issued: " << enrolment.certificatesIssued()
              << ", check-ins: " << checkin.checkinExchanges().size() << std::endl;
  } catch (const std::exception& failure) {
    std::cerr << "trial server failed: " << failure.what() << std::endl;
    return 1;
  }
  return 0;
}
