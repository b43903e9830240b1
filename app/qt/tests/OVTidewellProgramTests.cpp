#include "app/qt/OVTidewellProgram.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/qt/OVDisplayRequirement.h"
#include "app/qt/tests/OVWidgetTestSupport.h"
#include "foundation/storage/OVSettingsFile.h"
#include "testsupport/ChildProgram.h"
#include "testsupport/OVTestHome.h"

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

}  // namespace
