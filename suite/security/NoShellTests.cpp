// No shell: only the process helper of the platform layer starts programs, and it takes an
// argument vector. The check reads what the built libraries of the programs actually call (their
// undefined symbols), so no spelling of a call in the source escapes it, and looks through the
// programs' sources for a shell named as a program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/platform/OVProcess.h"

namespace fs = std::filesystem;

namespace security {
namespace {

// The only object that may start a program.
constexpr const char* kProcessHelperObject = "OVProcess.cpp.o";

// The folders of the programs' own code; tests, test support, fuzzers and benchmarks are not
// shipped and start helpers of their own.
const std::vector<std::string>& programFolders() {
  static const std::vector<std::string> folders = {"protocol", "foundation", "enrolment",
                                                   "Beaconer", "app"};
  return folders;
}

bool isShipped(const fs::path& relative) {
  const std::string first = relative.begin() == relative.end() ? "" : relative.begin()->string();
  bool inProgramFolder = false;
  for (const std::string& folder : programFolders()) inProgramFolder |= first == folder;
  if (!inProgramFolder) return false;
  for (const fs::path& part : relative) {
    if (part == "tests" || part == "generator") return false;
  }
  return true;
}

TEST(NoShell, OnlyTheProcessHelperStartsPrograms) {
  const std::set<std::string> starters = {
      "system",  "popen",       "execl",        "execlp",      "execle",      "execv", "execvp",
      "execve",  "execvpe",     "fexecve",      "fork",        "vfork",       "clone", "clone3",
      "wordexp", "posix_spawn", "posix_spawnp", "pidfd_spawn", "pidfd_spawnp"};
  const fs::path build = OV_BINARY_DIR;
  std::vector<fs::path> libraries;
  for (const auto& entry : fs::recursive_directory_iterator(build)) {
    if (entry.path().extension() != ".a") continue;
    if (isShipped(fs::relative(entry.path(), build))) libraries.push_back(entry.path());
  }
  ASSERT_GT(libraries.size(), 5u) << "no libraries of the programs under " << build;

  std::vector<std::string> violations;
  std::set<std::string> helperCalls;
  for (const fs::path& library : libraries) {
    OVError error;
    OVProcessRequest request;
    request.arguments = {"nm", "-A", "-u", library.string()};
    const OVProcessResult nm = ovu_runProcess(request, &error);
    ASSERT_TRUE(nm.launched && nm.exitStatus == 0) << library << ": " << nm.standardError;
    std::istringstream lines(nm.standardOutput);
    for (std::string line; std::getline(lines, line);) {
      // "<library>:<object>:                 U <symbol>"
      const size_t u = line.rfind(" U ");
      if (u == std::string::npos) continue;
      std::string symbol = line.substr(u + 3);
      symbol = symbol.substr(0, symbol.find('@'));
      if (!starters.contains(symbol)) continue;
      const std::string where =
          line.substr(0, line.find(": ") == std::string::npos ? u : line.find(": "));
      if (where.find(std::string(":") + kProcessHelperObject) != std::string::npos) {
        helperCalls.insert(symbol);
      } else {
        violations.push_back(where + " calls " + symbol);
      }
    }
  }
  EXPECT_TRUE(violations.empty()) << ::testing::PrintToString(violations);
  // The helper itself spawns from an argument vector; it never reaches a shell through
  // system() or popen().
  EXPECT_FALSE(helperCalls.contains("system"));
  EXPECT_FALSE(helperCalls.contains("popen"));
  EXPECT_FALSE(helperCalls.empty()) << "the process helper was not found among the libraries";
}

TEST(NoShell, NoSourceOfTheProgramsNamesAShell) {
  // A shell named as a program, or a command line handed to one.
  const std::vector<std::string> shells = {"\"/bin/sh\"",       "\"/usr/bin/sh\"", "\"/bin/bash\"",
                                           "\"/usr/bin/bash\"", "\"/bin/dash\"",   "\"sh\", \"-c\"",
                                           "\"bash\", \"-c\"",  "sh -c "};
  const fs::path source = OV_SOURCE_DIR;
  size_t files = 0;
  std::vector<std::string> found;
  for (const std::string& folder : programFolders()) {
    for (const auto& entry : fs::recursive_directory_iterator(source / folder)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".cpp" && extension != ".h") continue;
      if (!isShipped(fs::relative(entry.path(), source))) continue;
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        const bool named = std::any_of(shells.begin(), shells.end(), [&](const std::string& shell) {
          return line.find(shell) != std::string::npos;
        });
        if (named) {
          found.push_back(fs::relative(entry.path(), source).string() + ":" +
                          std::to_string(number) + ": " + line);
        }
      }
    }
  }
  EXPECT_GT(files, 50u);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace security
