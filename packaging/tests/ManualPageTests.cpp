// The manual pages as `man` shows them, rendered by groff from the pages this build installs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/OVSettings.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVSettingsFile.h"
#include "foundation/storage/OVUserDefaults.h"
#include "testsupport/ChildProgram.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

const char* const kPages[] = {"tidewell.1", "Beaconer.1"};

// `page` as a terminal `width` columns wide shows it, without bold or underlining.
std::string rendered(const OVTestHome& home, const std::string& page, int width) {
  const fs::path output = home.path() / "rendered.txt";
  fs::remove(output);
  const ChildProgram::Result result = ChildProgram::run(
      {"/usr/bin/groff", "-man", "-Tutf8", "-P-cbou", "-rLL=" + std::to_string(width) + "n",
       (fs::path(OV_MANUAL_PAGE_DIR) / page).string()},
      {"LANG=C.UTF-8"}, output, std::chrono::seconds(30));
  EXPECT_EQ(result.exitStatus, 0) << page;
  return ovTestReadFile(output);
}

// groff marks a word it splits with U+2010 at the end of the line; a hyphen written in the page
// stays the ASCII one.
constexpr const char* kSplitMark = "\u2010";

// Identifiers, paths and commands are typed as they are printed: a terminal of any width shows
// them whole.
TEST(ManualPageTests, NoWordIsSplitAcrossLinesAtAnyWidth) {
  OVTestHome home;
  for (const char* page : kPages) {
    for (int width = 40; width <= 120; width += 8) {
      std::istringstream lines(rendered(home, page, width));
      for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.ends_with(kSplitMark)) << page << " at " << width << ": " << line;
      }
    }
  }
}

// What an enrolment leaves in a home after the package is purged, as the programs place it: each
// page names every place, so that a person can remove it.
TEST(ManualPageTests, BothPagesNameWhatStaysInTheHomeAfterAPurge) {
  OVTestHome home;
  OVSettingsEnvironment environment;
  environment.home = "/home/someone";
  environment.executableFolder = OV_PROGRAM_DIR;
  environment.programName = "Tidewell";
  environment.userName = "someone";
  const OVSettings settings = OVSettings::defaultsFrom(environment);
  auto shown = [&](const fs::path& path) {
    return "~/" + path.lexically_relative(environment.home).string();
  };
  const std::vector<std::string> places = {
      shown(getClientDataDirectoryURL(settings)) + "/",
      shown(settings.keyStoreFolder) + "/",
      shown(OVUserDefaults::standardUserDefaults(settings).fileURL()),
      shown(ovu_settingsFileURL(settings).parent_path()) + "/",
      shown(settings.launchAgentsFolder.parent_path()) + "/",
      "(" + settings.launchAgentsFolder.filename().string() + "/)",
      shown(settings.systemdUnitFolder) + "/com.orvane.mac.*",
  };
  for (const char* page : kPages) {
    const std::string text = rendered(home, page, 200);
    for (const std::string& place : places) EXPECT_THAT(text, HasSubstr(place)) << page;
  }
}

// The paragraphs of `text`, each joined into one line with one space between words (groff
// widens the gaps of a justified line).
std::vector<std::string> paragraphs(const std::string& text) {
  std::vector<std::string> found(1);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) {
      if (!found.back().empty()) found.emplace_back();
      continue;
    }
    do {
      found.back() += (found.back().empty() ? "" : " ") + word;
    } while (words >> word);
  }
  return found;
}

// The About window offers Uninstall only to an enrolled computer whose server gave a retire
// address: a page that sends the reader there says so, and what to do without the button.
TEST(ManualPageTests, BothPagesSayWhenUninstallIsOfferedAndWhatToDoWithoutIt) {
  OVTestHome home;
  for (const char* page : kPages) {
    SCOPED_TRACE(page);
    bool named = false;
    for (const std::string& paragraph : paragraphs(rendered(home, page, 200))) {
      if (paragraph.find("choose Uninstall") == std::string::npos) continue;
      named = true;
      EXPECT_THAT(paragraph, HasSubstr("shows Uninstall only when the computer is enrolled and "
                                       "its server gave a retire address"));
      EXPECT_THAT(paragraph, HasSubstr("Without the button, ask the server's administrator to "
                                       "retire the computer"));
    }
    EXPECT_TRUE(named);
  }
}

}  // namespace
