// Tidewell's window as a desktop's task bar sees it, on a real X display: the built program,
// started as a user starts it, and its window read back with the X tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVSettingsFile.h"
#include "testsupport/ChildProgram.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVTidewellTestHome.h"
#include "testsupport/OVUnprivilegedUser.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// What an X tool prints about the display the test runs on.
std::string xTool(const OVTestHome& home, const std::vector<std::string>& arguments) {
  std::vector<std::string> environment;
  for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  const fs::path output = home.path() / "x-tool.out";
  fs::remove(output);
  ChildProgram::run(arguments, environment, output, std::chrono::seconds(30));
  return ovTestReadFile(output);
}

// The id of the window titled "Tidewell" that has a class, so none of the toolkit's own
// windows: the client leader, also titled "Tidewell", has none and is there first. Empty while
// there is none.
std::string tidewellWindow(const OVTestHome& home) {
  std::istringstream tree(xTool(home, {"/usr/bin/xwininfo", "-root", "-tree"}));
  for (std::string line; std::getline(tree, line);) {
    if (line.find("\"Tidewell\": (\"") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id;
    fields >> id;
    return id;
  }
  return {};
}

// The value of `key` in the desktop entry's main group.
std::string desktopEntryValue(const std::string& key) {
  std::ifstream entry(OV_DESKTOP_ENTRY);
  for (std::string line; std::getline(entry, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// The built Tidewell, started in `home` as a new user has it (nothing enrolled), on this test's
// display. Tidewell refuses root: a test run by root runs it as an unprivileged user, who gets a
// copy of the display's key.
std::unique_ptr<ChildProgram> startTidewell(OVTestHome& home, const fs::path& output) {
  const fs::path runtime =
      ovTestReadyTidewellHome(home, fs::path(OV_TIDEWELL_PROGRAM).parent_path());
  std::vector<std::string> environment{"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                       "LANG=C.UTF-8", "XDG_RUNTIME_DIR=" + runtime.string()};
  if (const char* display = std::getenv("DISPLAY")) {
    environment.push_back(std::string("DISPLAY=") + display);
  }
  if (const char* key = std::getenv("XAUTHORITY")) {
    const fs::path copy = home.path() / ".Xauthority";
    fs::copy_file(key, copy, fs::copy_options::overwrite_existing);
    environment.push_back("XAUTHORITY=" + copy.string());
  }
  EXPECT_TRUE(ovTestHandHomeToUnprivilegedUser(home.path()));
  std::vector<std::string> arguments = ovTestAsUnprivilegedUser();
  arguments.push_back(OV_TIDEWELL_PROGRAM);
  return std::make_unique<ChildProgram>(arguments, environment, output);
}

// A task bar matches a window to its desktop entry by the window's class (the entry's
// StartupWMClass) and shows the icon the window carries (_NET_WM_ICON).
TEST(OVTidewellOnTheDesktopTest, TheWindowCarriesAnIconAndTheClassItsDesktopEntryNames) {
  OVTestHome home;
  const fs::path output = home.path() / "tidewell.out";
  const std::string entryClass = desktopEntryValue("StartupWMClass");
  ASSERT_FALSE(entryClass.empty()) << "the desktop entry names no StartupWMClass";
  std::unique_ptr<ChildProgram> tidewell = startTidewell(home, output);
  // Qt may replace the window's native window while it sets itself up (a web view wants another
  // kind of surface), so the properties are read from whichever window stands once it settles.
  std::string windowClass;
  std::string windowIcon;
  const bool carries = QTest::qWaitFor(
      [&] {
        const std::string window = tidewellWindow(home);
        if (window.empty()) return false;
        windowClass = xTool(home, {"/usr/bin/xprop", "-id", window, "WM_CLASS"});
        windowIcon = xTool(home, {"/usr/bin/xprop", "-id", window, "-len", "64", "_NET_WM_ICON"});
        return windowClass.find(", \"" + entryClass + "\"\n") != std::string::npos &&
               windowIcon.rfind("_NET_WM_ICON(CARDINAL) = ", 0) == 0;
      },
      30000);
  EXPECT_TRUE(carries) << "the window's class: " << windowClass << "its icon: " << windowIcon
                       << "Tidewell's output: " << ovTestReadFile(output);
}

// The desktop's own check of the entry, StartupWMClass included.
TEST(OVTidewellOnTheDesktopTest, TheDesktopEntryIsValid) {
  OVTestHome home;
  const fs::path output = home.path() / "validate.out";
  const ChildProgram::Result result = ChildProgram::run(
      {"/usr/bin/desktop-file-validate", OV_DESKTOP_ENTRY}, {}, output, std::chrono::seconds(30));
  EXPECT_EQ(result.exitStatus, 0) << ovTestReadFile(output);
  EXPECT_EQ(ovTestReadFile(output), "");
}

}  // namespace
