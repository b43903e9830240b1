#include "app/qt/OVTidewellProgram.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <filesystem>
#include <set>

#include "app/qt/tests/OVWidgetTestSupport.h"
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
  };
  // Root keeps the user's home when started through sudo -E, so its folders would land there.
  const Case cases[] = {
      {0, "/opt/Tidewell/Tidewell", OVAppShell::kRootAlert},
      {1000, "/home/shared/Tidewell", OVAppShell::kFolderAlert},
  };
  QApplication& application = ovu_testApplication();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    OVTestHome home;
    home.settings().appInstallFolders = {"/opt/Tidewell"};
    const std::set<fs::path> before = tree(home.path());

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
    // No data folder, key store, user defaults folder or instance socket.
    EXPECT_EQ(tree(home.path()), before);
  }
}

}  // namespace
