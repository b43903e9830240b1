// The demo behind `./run demo`: the local management server, a device that enrols with it in a
// temporary home, and seven launches of the real Beaconer, told as a short story.
//
//   enrolment Tidewell's registration window enrols the device, with a player of the user
//             who uses only what the window shows: a user name, the server when asked for it,
//             the terms agreed in their sheet, then the password (on the user's display, else
//             a virtual one; a picture of each step in <output>/tidewell):
//             the three enrolment steps against the server's enrolment side, then Tidewell's
//             device-side setup saves the record, makes the scripts tree and writes the jobs
//   launch 1  the first check-in is due: the server sends configurations (a sync interval of
//             15 minutes and an app-store page), Beaconer applies and acknowledges them and puts
//             its job on a 900-second schedule
//   launch 2  started again at once, as a watched folder would: nothing is due, no exchange
//   launch 3  Tidewell's forced check-in marker makes it check in again
//   launch 4  the user's "Check for Updates" in Tidewell writes the forced check-in marker; the
//             server sends an install command for two packages: Beaconer acknowledges it,
//             downloads and checks both, and hands them to the runner in a signed command file;
//             the runner double installs one and fails the other
//   launch 5  started by the runner's answer: the failure is reported to the server
//   launch 6  another forced check-in: the server sends its script policy (the certificate that
//             signs agent scripts) and two agent scripts; Beaconer downloads each encrypted
//             payload, decrypts it, checks its signature and leaves it for the runner of its
//             owner (root or the user), with the certificate handed to the runner; the runner
//             double checks the scripts against that certificate and writes their results
//   launch 7  started by the results: Beaconer uploads them and deletes them once accepted
//
// The package progress signals go over a private session bus, where the demo listens.
//
//   ov_beaconer_demo [<output folder>]
//
// The home is copied into the output folder at the end (default build/demo), so that the logs
// and files can be read afterwards. Beaconer runs as a child that dies with this program; an
// interrupt kills it and removes the home before the demo exits.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "enrolment/OVMutualAuthRegistrationManager.h"
#include "foundation/base/OVProtocolNumbers.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/device/OVDevice.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVPackageSignals.h"
#include "foundation/runner/OVWrappedCommand.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVSettingsFile.h"
#include "foundation/storage/OVStoredRecord.h"
#include "foundation/storage/OVUserDefaults.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/EnrolmentServer.h"
#include "testsupport/OVPrivateBus.h"
#include "testsupport/OVTestScriptPayload.h"
#include "testsupport/OVTestZip.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppStorePage = "https://store.example/apps";
constexpr const char* kDemoUser = "demo@example.com";
constexpr const char* kDemoPassword = "demo-password";
constexpr const char* kScriptConfig = "5c4d3e2f-1a0b-4c9d-8e7f-6a5b4c3d2e1f";
constexpr const char* kRootScript = "6f1c2a34-0b5d-4e8f-9a7b-1c2d3e4f5a6b";
constexpr const char* kUserScript = "7a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d";

// What the signal watcher needs to clean up.
std::atomic<pid_t> runningBeaconer{-1};
std::atomic<bool> homeMade{false};
std::atomic<bool> interrupted{false};
fs::path homeFolder;

void watchSignals(sigset_t signals) {
  int signal = 0;
  if (sigwait(&signals, &signal) != 0) return;
  interrupted = true;
  const pid_t child = runningBeaconer.load();
  if (child > 0) ::kill(child, SIGKILL);
  if (homeMade.load()) {
    std::error_code ignored;
    fs::remove_all(homeFolder, ignored);
  }
  std::cout << "\ndemo interrupted: Beaconer stopped, the temporary home removed" << std::endl;
  ::_exit(128 + signal);
}

void section(const std::string& title) { std::cout << "\n== " << title << "\n"; }

void say(const std::string& text) { std::cout << "   " << text << "\n"; }

// Each line of `text`, indented below the story.
void quote(const std::string& text, const std::string& indent = "        ") {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) std::cout << indent << line << "\n";
}

std::string dateText(double secondsSince1970) {
  const std::time_t seconds = static_cast<std::time_t>(secondsSince1970);
  std::ostringstream out;
  out << std::put_time(std::gmtime(&seconds), "%Y-%m-%d %H:%M:%S +0000");
  return out.str();
}

std::string describe(const OVPlistValue& value) {
  if (const bool* flag = value.boolean()) return *flag ? "true" : "false";
  if (const int64_t* number = value.integer()) return std::to_string(*number);
  if (const double* number = value.real()) return std::to_string(*number);
  if (const std::string* text = value.string()) return *text;
  if (const OVPlistDate* date = value.date()) return dateText(date->time_since_epoch().count());
  if (const OVPlistArray* list = value.array()) {
    std::string joined;
    for (const OVPlistValue& element : *list)
      joined += (joined.empty() ? "" : ", ") + describe(element);
    return "(" + joined + ")";
  }
  return ovu_plistKindName(value.kind());
}

// The keys of a property-list file, one per line.
void showFile(const std::string& title, const fs::path& file,
              const std::vector<std::string>& keys) {
  say(title + std::string(title.size() < 20 ? 20 - title.size() : 1, ' ') + file.string());
  std::optional<OVPlistDictionary> content = ovu_readPropertyListDictionary(file);
  if (!content) {
    quote("(no file)");
    return;
  }
  for (const std::string& key : keys) {
    const OVPlistValue* value = content->find(key);
    // The policy keeps its times as seconds since 1970.
    const bool time = key.ends_with("At") && value && value->real();
    quote(key + " = " + (time ? dateText(*value->real()) : value ? describe(*value) : "(none)"));
  }
}

// The line of `log` that holds `prefix`, from `prefix` on; empty when there is none.
std::string logLine(const std::string& log, const std::string& prefix) {
  std::istringstream lines(log);
  std::string found;
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(prefix);
    if (at != std::string::npos) found = line.substr(at);
  }
  return found;
}

class Demo {
 public:
  Demo(const fs::path& beaconer, const fs::path& output)
      : home_(beaconer, BeaconerHome::Device::NotEnrolled),
        output_(output),
        signals_(bus_.address()) {
    homeFolder = home_.path();
    homeMade = true;
    home_.setSessionBusAddress(bus_.address());
  }

  void run() {
    introduce();
    enrol();
    launchOne();
    launchTwo();
    launchThree();
    launchFour();
    launchFive();
    askForTheStatus();
    launchSix();
    launchSeven();
    conclude();
  }

 private:
  void introduce() {
    home_.installBeaconerJob();
    std::cout << "Beaconer demo: a device enrols with a local management server, then seven "
                 "launches of the\nreal Beaconer program as the job control starts it.\n";
    section("Set-up");
    say("management server   " + home_.server().checkinURL());
    say("                    mutual TLS: the test CA's server certificate; device certificates "
        "from the test device CA");
    say("device home         " + home_.path().string() + "  (HOME of every launch)");
    showFile("settings file", home_.settingsFile(), {"caBundle", "jobControlCommand"});
    showFile("Beaconer's job", home_.beaconerJobFile(),
             {"Label", "Program", "RunAtLoad", "StartInterval", "QueueDirectories"});
  }

  void enrol() {
    section(
        "Enrolment through Tidewell: the user gives a user name and, asked for it, the server, "
        "agrees to the terms, then gives the password");
    EnrolmentServer enrolment(home_.pki(), home_.server().checkinURL(), home_.settings());
    enrolment.setScriptResultsURL(home_.server().scriptResultsURL());
    enrolment.addAccount({kDemoUser, EnrolmentServer::Scheme::Password, kDemoPassword, ""});
    enrolment.serveTerms(
        "<html><body><h1>Terms of Service</h1><p>This computer is managed by the demo's "
        "organisation.</p></body></html>");
    say("enrolment server    " + enrolment.serverAddress() +
        "  (the server's enrolment side: TLS without a client certificate)");
    say("user                " + std::string(kDemoUser) + ", with a password");

    // Tidewell's window, driven by a player of the user, on the user's display or, without
    // one, on a virtual one. The web engine cannot keep its sandbox as root: off for the demo.
    const fs::path pictures = output_.parent_path() / "tidewell";
    std::vector<std::string> environment = home_.environment();
    environment.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    std::vector<std::string> arguments;
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
      environment.push_back(std::string("DISPLAY=") + display);
      if (const char* authority = std::getenv("XAUTHORITY"))
        environment.push_back(std::string("XAUTHORITY=") + authority);
      say("display             " + std::string(display));
    } else {
      arguments = {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"};
      say("display             none: a virtual one (Xvfb)");
    }
    for (std::string argument :
         {std::string(OV_TIDEWELL_ENROLMENT_DEMO), home_.beaconer().parent_path().string(),
          enrolment.serverAddress(), std::string(kDemoUser), std::string(kDemoPassword),
          pictures.string()}) {
      arguments.push_back(std::move(argument));
    }
    const fs::path console = home_.path() / "tidewell-console.txt";
    const ChildProgram::Result result =
        ChildProgram::run(arguments, environment, console, std::chrono::minutes(3));
    std::ifstream lines(console);
    for (std::string line; std::getline(lines, line);) {
      for (const char* mark : {"  done", "  picture", "  FAILED", "  link"}) {
        if (line.rfind(mark, 0) == 0) say("tidewell" + line.substr(1));
      }
    }
    for (const EnrolmentServer::Exchange& exchange : enrolment.exchanges()) {
      say("-> " + exchange.http.path + "  (" + std::to_string(exchange.http.body.size()) +
          " bytes" +
          (exchange.request ? ", type " + std::to_string(exchange.request->type()) : "") + ")");
    }
    if (result.exitStatus != 0) {
      throw std::runtime_error("the enrolment through Tidewell failed (exit " +
                               std::to_string(result.exitStatus) + "; its console " +
                               console.string() + ")");
    }
    say("pictures            " + pictures.string());
    say("client identity     " + OVLSecIdentity::identityFile(home_.settings()).string() +
        "  (the key made for the request, the certificate the device CA signed)");
    showFile("registration record", OVRegistrationModel::registrationFile(home_.settings()),
             {"checkinURL", "scriptResultsURL", "clientId"});
    say("scripts tree        " + (home_.dataFolder() / "scripts").string());
  }

  void launchOne() {
    section("Launch 1: the job is loaded and the first check-in is due");
    script(MacOSCheckinResponse::builder()
               .setStatus(kOVResponseStatusSuccess)
               .setCheckinHash("configured-1")
               .setMacOsagentConfiguration(CheckinAnswers::agent("agent-config", 15))
               .addOtherConfigurations(
                   CheckinAnswers::clientServices("client-services", {{6, kAppStorePage}}))
               .build());
    home_.server().setCheckinHash("configured-1");
    say("the server will answer with configurations: the agent's sync interval of 15 minutes "
        "and an app-store page");
    launch();
    say("files written:");
    showFile("  check-in policy", home_.dataFolder() / "checkin.plist",
             {"syncInterval", "checkinHash", "lastScheduledCheckinAt", "lastCheckinAt"});
    showFile("  Beaconer's job", home_.beaconerJobFile(), {"StartInterval", "RunAtLoad"});
    showFile("  user defaults", OVUserDefaults::standardUserDefaults(home_.settings()).fileURL(),
             {"AppStorePageURL"});
    say("  job control calls (recorded, in place of systemctl --user):");
    for (const std::string& call : home_.jobControlCalls()) quote(call);
  }

  void launchTwo() {
    section("Launch 2: started again at once, as a file in a watched folder would; nothing is due");
    launch();
    say("Beaconer's log: " + logLine(logOfLastLaunch(), "Beaconer: force"));
  }

  void launchThree() {
    section("Launch 3: Tidewell asks for a check-in by writing the forced check-in marker");
    const fs::path marker = writeMarker();
    say("marker  " + marker.string() + "  (initiatedByServer = false)");
    launch();
    say("Beaconer's log: " + logLine(logOfLastLaunch(), "Beaconer: force"));
    // Without a script signing certificate the policy asks the server for every configuration
    // at each launch; the log says so, and the empty hash above is why.
    if (std::string resync = logLine(logOfLastLaunch(), "Resync all the configs");
        !resync.empty()) {
      say("Beaconer's log: " + resync);
    }
    say(std::string("the marker ") +
        (fs::exists(marker) ? "is still there (unexpected)" : "is gone"));
  }

  // Tidewell's forced check-in marker, as it writes it for the user's "Check for Updates".
  fs::path writeMarker() {
    const fs::path marker = getScriptsOutputDirectoryURL(home_.settings(), "user", std::nullopt) /
                            "force_checkin.plist";
    OVError error;
    if (!ovu_writePropertyList(marker,
                               OVPlistValue(OVPlistDictionary{{"initiatedByServer", false}}),
                               kOVPrivateFileMode, &error)) {
      throw std::runtime_error("cannot write the marker: " + ovu_errorText(error));
    }
    return marker;
  }

  void launchFour() {
    section(
        "Launch 4: the user chooses \"Check for Updates\" in Tidewell's menu, which writes the "
        "forced check-in marker; the server sends an install command");
    say("(Linux has no push service: the schedule, \"Check for Updates\" and this marker are "
        "what ask for a check-in)");
    writeMarker();
    const std::string editor = ovTestZipArchive({{"Editor/app", "the editor's files"}});
    const std::string viewer = ovTestZipArchive({{"Viewer/app", "the viewer's files"}});
    script(CheckinAnswers::install(
        "INSTALL-DEMO-1", "configured-1",
        {{"com.example.editor", "2.1", "Editor",
          home_.server().publishPackage("editor.zip", editor), ovTestSHA256Hex(editor)},
         {"com.example.viewer", "1.0", "Viewer",
          home_.server().publishPackage("viewer.zip", viewer), ovTestSHA256Hex(viewer)}}));
    say("the packages are zip files on the server's package address, announced with their "
        "SHA-256");
    launch();
    const fs::path command = getScriptsInputDirectoryURL(home_.settings(), "root", std::nullopt) /
                             "command_INSTALL-DEMO-1.plist";
    say("command file for the runner  " + command.string());
    OVWrappedCommandPtr wrapped = OVWrappedCommand::wrappedCommandWithPlistFile(command);
    auto items = wrapped ? wrapped->getAllInstallItems(home_.settings()) : std::nullopt;
    if (!items) throw std::runtime_error("no signed install command was written");
    quote("signed with the command signing key; " + std::to_string(items->size()) +
          " packages, each checked (zip signature, SHA-256 taken as the bytes arrived):");
    for (const OVWrappedCommandInstallItem& item : *items) {
      quote("  " + item.ovpFileBundleId + "  " + fs::path(item.ovpFilePath).filename().string());
    }
    showRegistry();
    showSignals(4);

    say("the runner double takes the command (and fails the viewer's install, as scripted):");
    runRunner({"--fail", "com.example.viewer"});
  }

  void launchFive() {
    section("Launch 5: the runner's answer in the watched folder starts Beaconer");
    launch();
    showRegistry();
    showSignals(6);
  }

  // A person at the computer asks where the agent stands, as Beaconer(1) tells them to.
  void askForTheStatus() {
    section("Someone at the computer asks Beaconer where it stands: Beaconer --status");
    const fs::path output = home_.path().string() + ".status";
    const ChildProgram::Result result =
        ChildProgram::run({home_.beaconer().string(), "--status"}, home_.environment(), output,
                          std::chrono::minutes(1));
    const std::string shown = ovTestReadFile(output);
    std::error_code ignored;
    fs::remove(output, ignored);
    if (result.exitStatus != 0) {
      throw std::runtime_error("Beaconer --status ended with status " +
                               std::to_string(result.exitStatus));
    }
    quote(shown);
    say("it read the files as they are: no check-in, no file written (--json gives the same to "
        "scripts)");
  }

  void launchSix() {
    section(
        "Launch 6: another forced check-in; the server sends its script policy and two agent "
        "scripts");
    writeMarker();
    ManagementServer& server = home_.server();
    script(server.scriptPolicyAnswer(
        home_.pki(), "scripts-1", kScriptConfig,
        {{kRootScript, "id -u", true}, {kUserScript, "echo hello", false}}, "Demo scripts"));
    server.setCheckinHash("scripts-1");
    say("the script policy names the certificate that signs agent scripts (the test script "
        "signing CA);");
    say("each script is served encrypted (AES-256-GCM) at " + server.scriptURL("<uuid>") +
        ", its key in the check-in answer:");
    quote(std::string(kRootScript) + "  \"id -u\"      runs as root");
    quote(std::string(kUserScript) + "  \"echo hello\"  runs as the user");
    launch();
    say("files written:");
    for (const auto& [owner, uuid] : std::vector<std::pair<const char*, const char*>>{
             {"root", kRootScript}, {"user", kUserScript}}) {
      const fs::path wrapped = getScriptsInputDirectoryURL(home_.settings(), owner, std::nullopt) /
                               (std::string(uuid) + ".plist");
      say(std::string("  wrapped script    ") + wrapped.string() +
          (fs::exists(wrapped) ? "" : "  (missing)"));
    }
    quote(
        "decrypted, its signature checked against the policy's certificate, kept signed for "
        "the runner");
    const fs::path update =
        getScriptsInputDirectoryURL(home_.settings(), "root", std::nullopt) / "updateCert.plist";
    say("  certificate file  " + update.string() + (fs::exists(update) ? "" : "  (missing)"));
    quote(
        "the new script signing certificate for the runner, signed with the command signing "
        "key");
    say("  certificate kept  " + (home_.dataFolder() / "scriptsign.cer").string());
    say("  script registry   " + (home_.dataFolder() / "scripts.plist").string());

    say("the runner double takes the certificate, checks each script's signature against it and "
        "writes a result;");
    say("it does not run the scripts: it reports the output the demo scripted for them");
    runRunner({"--script-certificate", (home_.path() / "runner-trust.cer").string(), "--script-run",
               kRootScript, "0", "0", "--script-run", kUserScript, "0", "hello"});
    for (const char* owner : {"root", "user"}) {
      for (const auto& entry : fs::directory_iterator(
               getScriptsOutputDirectoryURL(home_.settings(), owner, std::nullopt))) {
        say(std::string("  result of the ") + owner + " runner  " + entry.path().string());
      }
    }
  }

  void launchSeven() {
    section("Launch 7: the results in the watched folders start Beaconer, which reports them");
    launch();
    const auto uploads = home_.server().scriptResultsExchanges();
    if (uploads.empty() || !uploads.back().request) {
      throw std::runtime_error("the script results were not uploaded");
    }
    say("the server received, per script: its output and exit code, and when it completed");
    for (const auto& result : uploads.back().request->scriptResult()) {
      const ovpb::Bytes& output = result->scriptDetailedResults();
      quote(result->scriptUuid() + "  \"" + std::string(output.begin(), output.end()) +
            "\"  exit code " + std::to_string(result->exitCode()) + "  completed " +
            dateText(static_cast<double>(result->scriptCompletedAt())));
    }
    for (const char* owner : {"root", "user"}) {
      const fs::path output = getScriptsOutputDirectoryURL(home_.settings(), owner, std::nullopt);
      const fs::path staging = getScriptsOutputDirectoryURL(home_.settings(), owner, "tmp");
      say(std::string("the ") + owner + " runner's output and staging folders are " +
          (fs::is_empty(output) && fs::is_empty(staging)
               ? "empty: the server accepted every result, so they were deleted"
               : "not empty (unexpected)"));
    }
  }

  // Runs the runner double once and quotes what it said in this run.
  void runRunner(const std::vector<std::string>& options) {
    const size_t said = ovTestReadFile(home_.runnerConsoleFile()).size();
    ChildProgram::Result runner = home_.runRunnerDouble(options);
    const std::string console = ovTestReadFile(home_.runnerConsoleFile());
    quote(console.size() > said ? console.substr(said) : console);
    if (runner.exitStatus != 0) throw std::runtime_error("the runner double failed");
  }

  // The package ledger's files as the launch left them: the registry, written whole at a fold,
  // and the journal of the transitions since, each line once (the journal writes every line
  // twice so that no damaged byte loses one) and its hexadecimal texts as text.
  void showRegistry() {
    const fs::path folder = getPackageCacheDirectoryURL(home_.settings());
    say("package registry  " + (folder / "PackageInfo.plist").string() +
        " and the package ledger's journal of transitions since its last fold:");
    std::istringstream lines(
        ovTestReadFile(OVStoredRecord(kOVPackageLedgerJournalFile, home_.settings()).path()));
    std::string line;
    std::string previous;
    while (std::getline(lines, line)) {
      if (line != previous) quote("  " + readableJournalLine(line));
      previous = line;
    }
    // What the next launch trusts in place of reading the records, while the files are as it
    // was stamped for.
    std::string beside;
    for (const OVStoredFile* file :
         {&kOVPackageLedgerSnapshotFile, &kOVPackageLedgerKeysFile, &kOVPackageLedgerTextsFile}) {
      const fs::path path = OVStoredRecord(*file, home_.settings()).path();
      std::error_code missing;
      const auto size = fs::file_size(path, missing);
      if (missing) continue;
      beside += (beside.empty() ? "" : " and ") + path.filename().string() + " (" +
                std::to_string(size) + " bytes)";
    }
    if (!beside.empty()) say("beside them, what the next launch trusts unread: " + beside);
  }

  // A journal line with each text that is hexadecimal for printable characters shown as
  // "text"; times and checksums stay as they are.
  static std::string readableJournalLine(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    std::string shown;
    while (words >> word) {
      std::string text;
      bool printable = word.size() % 2 == 0 && word.size() > 2 &&
                       word.find_first_not_of("0123456789abcdef") == std::string::npos;
      for (size_t i = 0; printable && i < word.size(); i += 2) {
        const char c = static_cast<char>(std::stoi(word.substr(i, 2), nullptr, 16));
        printable = c >= 0x20 && c < 0x7f;
        text += c;
      }
      shown += (shown.empty() ? "" : " ") + (printable ? "\"" + text + "\"" : word);
    }
    return shown;
  }

  void showSignals(size_t count) {
    say("package signals on the session bus (" + std::string(kOVPackageSignalsInterface) + "):");
    std::vector<OVPackageSignalListener::Signal> received =
        signals_.waitFor(count, std::chrono::seconds(10));
    for (size_t i = shownSignals_; i < received.size(); ++i) {
      quote(received[i].member + "  (\"" + received[i].name + "\", " + received[i].bundleID + ")");
    }
    shownSignals_ = received.size();
  }

  // The server's next answer, remembered for the story.
  void script(std::shared_ptr<const MacOSCheckinResponse> answer) {
    scripted_[home_.server().checkinExchanges().size() + home_.server().scriptedAnswersLeft()] =
        answer;
    home_.server().enqueueCheckin(*answer);
  }

  void conclude() {
    section("Where to look");
    std::error_code ignored;
    fs::remove_all(output_, ignored);
    fs::create_directories(output_.parent_path(), ignored);
    fs::copy(home_.path(), output_, fs::copy_options::recursive, ignored);
    auto kept = [&](const fs::path& file) {
      return (output_ / fs::relative(file, home_.path())).string();
    };
    say("Beaconer's log       " + kept(home_.logFile()));
    say("                     (level Packet: every exchange is dumped there, secrets redacted)");
    say("Beaconer's console   " + kept(home_.consoleFile()));
    say("the whole home       " + output_.string() + "  (a copy; the temporary home is removed)");
  }

  // What Beaconer logged during the last launch.
  std::string logOfLastLaunch() const {
    std::string log = ovTestReadFile(home_.logFile());
    return log.size() > logOffset_ ? log.substr(logOffset_) : std::string();
  }

  // Runs Beaconer once and tells what it did and which exchanges it held.
  void launch() {
    logOffset_ = ovTestReadFile(home_.logFile()).size();
    const size_t before = home_.server().checkinExchanges().size();
    const size_t uploadsBefore = home_.server().scriptResultsExchanges().size();
    ChildProgram child({home_.beaconer().string()}, home_.environment(), home_.consoleFile());
    runningBeaconer = child.pid();
    ChildProgram::Result result = child.wait(std::chrono::seconds(60));
    runningBeaconer = -1;
    // An interrupt killed Beaconer; the signal watcher ends the demo, and the story stops here.
    while (interrupted) std::this_thread::sleep_for(std::chrono::seconds(1));
    if (result.timedOut) throw std::runtime_error("Beaconer did not end within a minute");
    const std::vector<ManagementServer::CheckinExchange> exchanges =
        home_.server().checkinExchanges();
    const std::vector<ManagementServer::ScriptResultsExchange> uploads =
        home_.server().scriptResultsExchanges();
    const size_t held = exchanges.size() - before + uploads.size() - uploadsBefore;
    say("Beaconer ended with status " + std::to_string(result.exitStatus) + " after " +
        std::to_string(result.elapsed.count()) + " ms; " +
        (held == 0 ? std::string("no exchange with the server")
                   : std::to_string(held) + (held == 1 ? " exchange:" : " exchanges:")));
    // The upload of script results comes first in a launch, before any check-in.
    for (size_t i = uploadsBefore; i < uploads.size(); ++i) {
      say("-> script results " + std::to_string(i + 1) + " (redacted)");
      quote(uploads[i].request ? uploads[i].request->redactedDescription()
                               : std::string("(a body that does not decode)"));
      say("<- answer (redacted)");
      if (uploads[i].request) {
        quote(ManagementServer::scriptResultsAnswer(*uploads[i].request, kOVResponseStatusSuccess)
                  ->redactedDescription());
      }
    }
    for (size_t i = before; i < exchanges.size(); ++i) {
      say("-> check-in request " + std::to_string(i + 1) + " (redacted)");
      quote(exchanges[i].request ? exchanges[i].request->redactedDescription()
                                 : std::string("(a body that does not decode)"));
      say("<- answer " + std::to_string(i + 1) + " (redacted)");
      quote(answerTo(i)->redactedDescription());
    }
    if (result.exitStatus != 0) {
      throw std::runtime_error("Beaconer ended with status " + std::to_string(result.exitStatus));
    }
  }

  // The server answers in order: a scripted answer where one waits, else an idle one.
  std::shared_ptr<const MacOSCheckinResponse> answerTo(size_t exchange) const {
    auto scripted = scripted_.find(exchange);
    if (scripted != scripted_.end()) return scripted->second;
    return CheckinAnswers::idle(home_.server().checkinHash());
  }

  BeaconerHome home_;
  fs::path output_;
  OVPrivateBus bus_;
  OVPackageSignalListener signals_;
  size_t shownSignals_ = 0;
  size_t logOffset_ = 0;
  std::map<size_t, std::shared_ptr<const MacOSCheckinResponse>> scripted_;
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path output = fs::absolute(argc > 1 ? argv[1] : "build/demo") / "home";
  // Signals are taken by one thread of their own, so that an interrupt at any moment can stop
  // Beaconer and remove the home; every later thread (the server's) inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(watchSignals, signals).detach();
  // The demo's own steps stay quiet; the story is Beaconer's.
  OVLog::setLogLevel(OVLogLevelError);
  try {
    Demo demo(OV_BEACONER_PROGRAM, output);
    demo.run();
  } catch (const std::exception& failure) {
    std::cerr << "\ndemo failed: " << failure.what() << std::endl;
    return 1;
  }
  return 0;
}
