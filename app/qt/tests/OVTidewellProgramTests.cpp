#include "app/qt/OVTidewellProgram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/qt/OVDisplayRequirement.h"
#include "app/qt/OVSingleInstance.h"
#include "app/qt/tests/OVWidgetTestSupport.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/platform/OVFileDescriptor.h"
#include "foundation/platform/OVLocalSocket.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVSettingsFile.h"
#include "foundation/storage/OVUserDefaults.h"
#include "testsupport/ChildProgram.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVTidewellTestHome.h"
#include "testsupport/OVUnprivilegedUser.h"
#include "testsupport/TestPKI.h"

namespace fs = std::filesystem;

namespace {

// Every folder and file below `root`.
std::set<fs::path> tree(const fs::path& root) {
  std::set<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) found.insert(entry.path());
  return found;
}

TEST(OVTidewellProgramTests, ARefusedStartShowsItsAlertAndLeavesNothingInTheHome) {
  struct Case {
    unsigned uid;
    const char* executable;
    const char* alert;
    bool namesInstallFolders;
  };
  // Root keeps the user's home when started through sudo -E, so its folders would land there.
  const Case cases[] = {
      {0, "/opt/Tidewell/Tidewell", OVAppShell::kRootAlert, false},
      {1000, "/home/shared/Tidewell", OVAppShell::kFolderAlert, true},
  };
  QApplication& application = ovu_testApplication();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    OVTestHome home;
    home.settings().appInstallFolders = {"/opt/Tidewell", "/usr/lib/tidewell"};
    const std::set<fs::path> before = tree(home.path());
    OVConsoleRecorder console;

    std::vector<std::pair<QString, QString>> alerts;
    QTimer dismisser;
    QObject::connect(&dismisser, &QTimer::timeout, [&] {
      if (auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        alerts.emplace_back(alert->text(), alert->informativeText());
        alert->accept();
      }
    });
    dismisser.start(10);

    bool madeWebSurfaces = false;
    OVTidewellLaunch launch;
    launch.settings = home.settings();
    launch.app = {c.uid, "root", c.executable};
    launch.webSurfaces = [&madeWebSurfaces](const OVSettings&) {
      madeWebSurfaces = true;
      return OVWebSurfaceFactory();
    };
    EXPECT_EQ(ovu_runTidewell(application, std::move(launch)), 1);
    dismisser.stop();

    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first.toStdString(), OVAppShell::kAlertMessage);
    EXPECT_EQ(alerts[0].second.toStdString(), c.alert);
    EXPECT_FALSE(madeWebSurfaces);
    // The log says where Tidewell does run and which setting of which file changes that.
    const std::string folders =
        "Tidewell runs only from below its install folders (/opt/Tidewell, /usr/lib/tidewell); "
        "the setting \"appInstallFolders\" of " +
        ovu_settingsFileURL(home.settings()).string() + " changes them";
    EXPECT_EQ(console.contains(folders), c.namesInstallFolders);
    // No data folder, key store, user defaults folder or instance socket.
    EXPECT_EQ(tree(home.path()), before);
  }
}

// The program itself, started where Qt can open no display: one line and status 1, not Qt's
// abort and its paragraph about reinstalling.
TEST(OVTidewellProgramTests, WithoutADisplayTheProgramEndsWithOneLineAndStatusOne) {
  const std::vector<std::vector<std::string>> displays = {
      {}, {"QT_QPA_PLATFORM=xcb", "DISPLAY=:7919"}, {"WAYLAND_DISPLAY=wayland-7919"}};
  for (const std::vector<std::string>& display : displays) {
    OVTestHome home;
    std::vector<std::string> environment{"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                         "LANG=C.UTF-8", "XDG_RUNTIME_DIR=" + home.path().string()};
    environment.insert(environment.end(), display.begin(), display.end());
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        environment.push_back(std::string(name) + "=" + value);
      }
    }
    const fs::path output = home.path() / "console.txt";
    ChildProgram::Result result =
        ChildProgram::run({OV_TIDEWELL_PROGRAM}, environment, output, std::chrono::seconds(60));
    EXPECT_EQ(result.exitStatus, 1) << ovTestReadFile(output);
    EXPECT_EQ(ovTestReadFile(output), std::string(OVDisplayRequirement::kNoDisplayLine) + "\n");
  }
}

// --help, --version and --quit answer without a display, as a terminal user asks
// them; nothing is written to the home folder.
TEST(OVTidewellProgramTests, HelpVersionAndQuitAnswerWithoutADisplay) {
  OVTestHome home;
  const std::vector<std::string> environment{"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                             "LANG=C.UTF-8"};
  const fs::path output = home.path() / "console.txt";
  auto answer = [&](const char* option) {
    fs::remove(output);
    // Standard error is dropped: the answer must be on standard output.
    return ChildProgram::run(
               {"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>/dev/null", OV_TIDEWELL_PROGRAM, option},
               environment, output, std::chrono::seconds(60))
        .exitStatus;
  };
  EXPECT_EQ(answer("--help"), 0);
  EXPECT_THAT(ovTestReadFile(output),
              ::testing::StartsWith("usage: tidewell [--help | --version | --quit]\n\n"));
  EXPECT_THAT(ovTestReadFile(output), ::testing::HasSubstr("\n  --quit "));
  EXPECT_EQ(answer("--version"), 0);
  EXPECT_THAT(ovTestReadFile(output), ::testing::MatchesRegex("Tidewell [0-9.]+ \\(.+\\)\n"));
  // No Tidewell runs: nothing to ask.
  EXPECT_EQ(answer("--quit"), 0);
  EXPECT_FALSE(fs::exists(home.path() / ".local"));
  EXPECT_FALSE(fs::exists(home.path() / ".config"));
}

// How the built Tidewell is started as `executable` in `home`: with the runtime folder
// <home>/run or without one, on the offscreen display or without a display, and as an
// unprivileged user when the test runs as root (Tidewell refuses root).
struct TidewellCommand {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
};

TidewellCommand tidewellCommand(const OVTestHome& home, const fs::path& executable,
                                bool runtimeFolder, bool display) {
  TidewellCommand command;
  command.environment = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  if (display) command.environment.push_back("QT_QPA_PLATFORM=offscreen");
  if (runtimeFolder)
    command.environment.push_back("XDG_RUNTIME_DIR=" + (home.path() / "run").string());
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      command.environment.push_back(std::string(name) + "=" + value);
    }
  }
  command.arguments = ovTestAsUnprivilegedUser();
  command.arguments.push_back(executable.string());
  return command;
}

// The built Tidewell started as `executable` in `home` as a new user has it (nothing enrolled),
// with the runtime folder <home>/run; the home is handed to the unprivileged user when the test
// runs as root.
std::unique_ptr<ChildProgram> startTidewellInHome(OVTestHome& home, const fs::path& executable,
                                                  const fs::path& output) {
  const fs::path runtime =
      ovTestReadyTidewellHome(home, fs::path(OV_TIDEWELL_PROGRAM).parent_path());
  home.settings().runtimeRoot = runtime;
  EXPECT_TRUE(ovTestHandHomeToUnprivilegedUser(home.path()));
  const TidewellCommand command =
      tidewellCommand(home, executable, /*runtimeFolder=*/true, /*display=*/true);
  return std::make_unique<ChildProgram>(command.arguments, command.environment, output);
}

// True once the Tidewell of `home` has run its start-up, inside its loop (its log file says it
// validated itself), and listens for later launches. (Its later launches are the user's; a
// test run by root is no listener's own user, so it does not ask.)
bool tidewellServes(const OVTestHome& home) {
  return QTest::qWaitFor(
             [&] {
               return ovTestReadFile(home.dataFolder() / "ovlog.txt").find("validateApp") !=
                      std::string::npos;
             },
             60000) &&
         fs::is_socket(OVSingleInstance::socketPath(home.settings()));
}

// Tidewell at rest as a new user has it (nothing enrolled, the licence window shown, no web page
// opened) holds none of the libraries only an exchange with the server, a key or a web page needs.
TEST(OVTidewellProgramTests, AtRestTheProgramHoldsNoTransportOrWebLibraries) {
  // Made before the program starts: a test that ends here leaves no program behind.
  ovu_testApplication();
  OVTestHome home;
  const fs::path output = home.path() / "console.txt";
  std::unique_ptr<ChildProgram> tidewell = startTidewellInHome(home, OV_TIDEWELL_PROGRAM, output);
  ASSERT_TRUE(tidewellServes(home)) << ovTestReadFile(output);
  // The terminal it was started from gets no line that names a function of its start-up.
  EXPECT_EQ(ovTestReadFile(output).find("validateApp"), std::string::npos)
      << ovTestReadFile(output);

  std::set<std::string> held;
  std::ifstream maps("/proc/" + std::to_string(tidewell->pid()) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    for (const char* library :
         {"libcurl", "libssl", "libcrypto", "libQt6Network", "libQt6WebEngine"}) {
      if (line.find(std::string("/") + library) != std::string::npos) held.insert(library);
    }
  }
  EXPECT_EQ(held, std::set<std::string>{}) << ovTestReadFile(output);
}

// The licence's scroll bar, a gradient over its whole height, is drawn by the toolkit with worker
// threads; Tidewell keeps none of them once it is drawn, where the toolkit would keep several for
// half a minute.
TEST(OVTidewellProgramTests, ATallScrollBarIsDrawnWithoutWorkersThatStay) {
  ovu_testApplication();
  ovu_keepNoDrawingWorkers();
  auto workers = [] {
    int count = 0;
    // A worker may end while it is counted: its folder is then gone or its name unreadable.
    std::error_code gone;
    for (fs::directory_iterator task("/proc/self/task", gone), end; !gone && task != end;
         task.increment(gone)) {
      std::ifstream comm(task->path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name.rfind("Thread (pooled)", 0) == 0) ++count;
    }
    return count;
  };
  // Tests run before this one in the same process may have left workers of their own, started
  // before the limit and kept for their half minute.
  const int before = workers();
  for (int drawing = 0; drawing < 2; ++drawing) {
    QScrollBar bar(Qt::Vertical);
    bar.setRange(0, 100);
    bar.resize(bar.sizeHint().width(), 230);
    QImage image(bar.size(), QImage::Format_ARGB32_Premultiplied);
    bar.render(&image);
    EXPECT_TRUE(QTest::qWaitFor([&] { return workers() <= before; }, kOVQtWaitMs))
        << workers() << " drawing workers stay after drawing " << drawing + 1 << ", " << before
        << " before";
  }
}

// Enrolled, Tidewell reads its server's URL for the registered page and, two seconds later, its
// app store page's URL (https, but without an app store certificate no page is shown), both
// with libcurl's parser. At rest after both readings it holds neither libcurl nor the libraries
// libcurl brings: no exchange has been made. Nor has it decoded its key (the checksum beside the
// key tells that it is enrolled) or the key store's files (none can be the app store's), so it
// holds no libcrypto either.
TEST(OVTidewellProgramTests, EnrolledAtRestAfterReadingItsURLsTheProgramHoldsNoLibcurlOrLibcrypto) {
  ovu_testApplication();
  OVTestHome home;
  TestPKI pki(home.path() / "pki");
  // A closed local port: nothing is fetched even if a page were loaded.
  const std::string storePage = "https://127.0.0.1:1/apps";
  ovTestProvisionDevice(home.settings(), pki, "https://127.0.0.1:1/checkin", "device-at-rest");
  OVUserDefaults defaults = OVUserDefaults::standardUserDefaults(home.settings());
  ASSERT_TRUE(defaults.setObject("DontShowEULA", OVPlistValue(true)));
  ASSERT_TRUE(defaults.setObject("AppStorePageURL", OVPlistValue(storePage)));
  const fs::path output = home.path() / "console.txt";
  std::unique_ptr<ChildProgram> tidewell = startTidewellInHome(home, OV_TIDEWELL_PROGRAM, output);
  const fs::path log = home.dataFolder() / "ovlog.txt";
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return ovTestReadFile(log).find("App store page " + storePage +
                                        " not shown: no app store certificate") !=
               std::string::npos;
      },
      60000))
      << ovTestReadFile(log) << ovTestReadFile(output);
  EXPECT_NE(ovTestReadFile(log).find("Change UI state to 3"), std::string::npos);

  std::set<std::string> held;
  std::ifstream maps("/proc/" + std::to_string(tidewell->pid()) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    for (const char* library : {"libcurl", "libssl", "libcrypto", "libgnutls", "libldap", "libkrb5",
                                "libssh2", "libQt6WebEngine"}) {
      if (line.find(std::string("/") + library) != std::string::npos) held.insert(library);
    }
  }
  EXPECT_EQ(held, std::set<std::string>{}) << ovTestReadFile(log);
}

// Started as the menu's launcher starts it (a link named "tidewell"), Tidewell writes the log
// file it always writes; the session's SIGTERM at logout, or SIGINT, ends it through its normal
// quit, which removes its socket.
TEST(OVTidewellProgramTests, ThroughALinkItKeepsItsLogFileAndASignalEndsItCleanly) {
  ovu_testApplication();
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    OVTestHome home;
    const fs::path link = home.path() / "bin/tidewell";
    fs::create_directories(link.parent_path());
    fs::create_symlink(OV_TIDEWELL_PROGRAM, link);
    const fs::path output = home.path() / "console.txt";
    std::unique_ptr<ChildProgram> tidewell = startTidewellInHome(home, link, output);
    ASSERT_TRUE(tidewellServes(home)) << ovTestReadFile(output);
    const fs::path socket = OVSingleInstance::socketPath(home.settings());

    ASSERT_EQ(::kill(tidewell->pid(), signal), 0);
    const ChildProgram::Result ended = tidewell->wait(std::chrono::seconds(60));
    EXPECT_EQ(ended.exitStatus, 0) << ovTestReadFile(output);
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_TRUE(fs::exists(home.dataFolder() / "ovlog.txt"));
    EXPECT_FALSE(fs::exists(home.dataFolder() / "ovlog_tidewell.txt"));
  }
}

// A later start of another environment (no runtime folder: su, sudo -u, a stripped session)
// finds the running Tidewell and brings its window forward instead of running beside it;
// `tidewell --quit`, without a display, ends it through its normal quit and answers 0 whether or
// not one runs.
TEST(OVTidewellProgramTests, ALaterStartOfAnotherEnvironmentFindsTheRunningOneAndQuitEndsIt) {
  ovu_testApplication();
  OVTestHome home;
  const fs::path output = home.path() / "console.txt";
  std::unique_ptr<ChildProgram> tidewell = startTidewellInHome(home, OV_TIDEWELL_PROGRAM, output);
  ASSERT_TRUE(tidewellServes(home)) << ovTestReadFile(output);
  const fs::path log = home.dataFolder() / "ovlog.txt";

  const fs::path laterOutput = home.path() / "later.txt";
  const TidewellCommand later =
      tidewellCommand(home, OV_TIDEWELL_PROGRAM, /*runtimeFolder=*/false, /*display=*/true);
  const ChildProgram::Result second =
      ChildProgram::run(later.arguments, later.environment, laterOutput, std::chrono::seconds(30));
  EXPECT_EQ(second.exitStatus, 0) << ovTestReadFile(laterOutput);
  EXPECT_NE(ovTestReadFile(laterOutput).find("its window comes to the front"), std::string::npos)
      << ovTestReadFile(laterOutput);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return ovTestReadFile(log).find("Tidewell was launched again") != std::string::npos; },
      30000))
      << ovTestReadFile(log);

  TidewellCommand quit =
      tidewellCommand(home, OV_TIDEWELL_PROGRAM, /*runtimeFolder=*/false, /*display=*/false);
  quit.arguments.push_back("--quit");
  const fs::path quitOutput = home.path() / "quit.txt";
  const ChildProgram::Result asked =
      ChildProgram::run(quit.arguments, quit.environment, quitOutput, std::chrono::seconds(30));
  EXPECT_EQ(asked.exitStatus, 0) << ovTestReadFile(quitOutput);
  const ChildProgram::Result ended = tidewell->wait(std::chrono::seconds(30));
  EXPECT_EQ(ended.exitStatus, 0) << ovTestReadFile(output);
  EXPECT_NE(ovTestReadFile(log).find("Asked to quit by a later launch"), std::string::npos)
      << ovTestReadFile(log);
  EXPECT_FALSE(fs::exists(OVSingleInstance::socketPath(home.settings())));

  const ChildProgram::Result again =
      ChildProgram::run(quit.arguments, quit.environment, quitOutput, std::chrono::seconds(30));
  EXPECT_EQ(again.exitStatus, 0) << ovTestReadFile(quitOutput);
}

// `tidewell --quit` against a running Tidewell played by the test, which holds the lock, names
// its socket in the lock file and takes the request: it returns only once the running one has
// let its lock go, and within its 9 s bound (below the package removal's ten seconds) when the
// running one holds the connection open and never ends.
TEST(OVTidewellProgramTests, QuitReturnsOnceTheRunningOneLetItsLockGoAndWithinItsBound) {
  struct Case {
    const char* name;
    bool ends;  // closes the connection at once and lets the lock go 1.5 s later
  };
  for (const Case c : {Case{"ends", true}, Case{"never ends", false}}) {
    SCOPED_TRACE(c.name);
    OVTestHome home;
    const fs::path lock = OVSingleInstance::lockPath(home.settings());
    const fs::path socket = OVSingleInstance::socketPath(home.settings());
    for (const fs::path& folder : {lock.parent_path(), socket.parent_path()}) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all);
    }
    auto held = std::make_unique<OVFileLock>(lock);
    ASSERT_TRUE(held->lock(std::chrono::milliseconds(0)));
    ASSERT_TRUE(held->writeNote(socket.string() + "\n"));
    OVError error;
    const OVLocalListener listener = ovu_listenLocalSocket(socket, &error);
    ASSERT_TRUE(listener) << error.description;

    std::atomic<bool> released = false;
    std::atomic<bool> returned = false;
    std::string request;
    std::thread running([&] {
      pollfd waiting{listener.descriptor.get(), POLLIN, 0};
      ::poll(&waiting, 1, kOVQtWaitMs);
      OVFileDescriptor connection = ovu_acceptLocalConnection(listener.descriptor.get());
      if (!connection) return;
      pollfd readable{connection.get(), POLLIN, 0};
      ::poll(&readable, 1, kOVQtWaitMs);
      request = ovu_receiveLocalMessage(connection.get(), 64).value_or("");
      if (c.ends) {
        connection.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        held.reset();
        released = true;
      }
      for (int i = 0; i < 3000 && !returned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ovu_quitRunningTidewell(home.settings()), 0);
    const auto took = std::chrono::steady_clock::now() - started;
    const bool releasedBeforeReturn = released;
    returned = true;
    running.join();
    EXPECT_EQ(request, OVSingleInstance::kQuitRequest);
    EXPECT_EQ(releasedBeforeReturn, c.ends);
    // Its bound is 9 s, start-up included: within the ten seconds the removal gives it. A wait
    // that took the whole bound again after the request (two seconds more) would pass them.
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

}  // namespace
