#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/OVPlistValue.h"
#include "foundation/platform/OVSystemdUnits.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVUnitVerifier.h"

namespace fs = std::filesystem;

namespace {

// Writes the units of `job` into `folder` and gives their files.
std::vector<fs::path> writeUnits(const OVSystemdUnits& units, const fs::path& folder) {
  std::vector<fs::path> files;
  auto write = [&](const std::string& name, const std::optional<std::string>& text) {
    if (!text) return;
    ovTestWriteFile(folder / name, *text);
    files.push_back(folder / name);
  };
  write(units.serviceName(), units.service);
  write(units.timerName(), units.timer);
  write(units.pathName(), units.path);
  return files;
}

}  // namespace

// systemd, not a reading of its manual, decides whether a unit runs the program it names: a
// path that systemd reads differently from what was meant leaves the job's program missing
// (verify reports it), and a setting it refuses leaves the unit unloaded.
TEST(OVSystemdUnitsVerify, SystemdLoadsTheUnitsOfProgramsAndFoldersWithAwkwardNames) {
  if (!ovTestUnitVerifierAvailable()) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd); ./run setup "
                    "installs it";
  }
  OVTestHome home;
  const fs::path unitFolder = home.path() / "units";
  const fs::path tool = home.path() / "tools" / "ovsr";
  ovTestWriteProgram(tool);

  struct Case {
    const char* folder;
    bool programAccepted;
  };
  const Case cases[] = {
      {"with blank", true},       {"100% sure", true},    {"$HOME and ${HOME}", true},
      {"it's \"quoted\"", false}, {"back\\slash", false},
  };
  std::vector<fs::path> files;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.folder);
    const fs::path folder = home.path() / c.folder;
    const fs::path program = folder / "Beaconer";
    ovTestWriteProgram(program);

    // The program itself in the folder, watching a folder below it.
    std::string reason;
    std::optional<OVSystemdUnits> units = ovu_systemdUnitsForJob(
        OVPlistDictionary{{"Label", "com.orvane.verify.program" + std::to_string(i)},
                          {"Program", program.string()},
                          {"RunAtLoad", true},
                          {"StartInterval", 900},
                          {"QueueDirectories", OVPlistArray{(folder / "output").string()}}},
        &reason);
    EXPECT_EQ(units.has_value(), c.programAccepted) << reason;
    if (units) {
      std::vector<fs::path> written = writeUnits(*units, unitFolder);
      files.insert(files.end(), written.begin(), written.end());
    } else {
      EXPECT_THAT(reason, ::testing::HasSubstr("program path holds a quote"));
    }

    // The folder as arguments and as a watched folder: systemd carries every one of them.
    units = ovu_systemdUnitsForJob(
        OVPlistDictionary{{"Label", "com.orvane.verify.runner" + std::to_string(i)},
                          {"ProgramArguments", OVPlistArray{tool.string(), "-a", folder.string(),
                                                            (folder / "input").string()}},
                          {"QueueDirectories", OVPlistArray{(folder / "input").string()}}},
        &reason);
    ASSERT_TRUE(units) << reason;
    std::vector<fs::path> written = writeUnits(*units, unitFolder);
    files.insert(files.end(), written.begin(), written.end());
  }

  OVUnitVerification verified = ovTestVerifyUnits(files, home.path() / "systemd");
  EXPECT_TRUE(verified.passed) << verified.report;
  EXPECT_THAT(verified.report, ::testing::Not(::testing::HasSubstr("com.orvane.verify")));
}

// After the package has gone, the units stay in the user's folder (they are the user's own, and
// a reinstall brings the agent back with them): systemd must then start neither trigger, so
// that none is active after the next login. A trigger that was already running (its user
// manager out of the removal's reach) may still set the service off; the service then starts,
// so that its pause holds the next start off, and its own check skips the program without
// failing. With the program back, each unit starts again.
TEST(OVSystemdUnitsVerify, NoTriggerStartsWhileItsProgramIsAbsentAndTheServiceStillPauses) {
  if (!ovTestUnitVerifierAvailable()) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd); ./run setup "
                    "installs it";
  }
  OVTestHome home;
  const fs::path program = home.path() / "lib/tidewell 100%/Beaconer";
  const fs::path output = home.path() / "scripts/output";
  fs::create_directories(output);
  // A file waits in the watched folder, as one may when the package goes.
  ovTestWriteFile(output / "result.plist", "waiting");
  std::optional<OVSystemdUnits> units = ovu_systemdUnitsForJob(
      OVPlistDictionary{{"Label", "com.orvane.verify.absent"},
                        {"Program", program.string()},
                        {"RunAtLoad", true},
                        {"StartInterval", 1800},
                        {"QueueDirectories", OVPlistArray{output.string()}}});
  ASSERT_TRUE(units);
  const std::vector<fs::path> files = writeUnits(*units, home.path() / "units");
  ASSERT_EQ(files.size(), 3u);
  const fs::path service = files[0];
  ASSERT_EQ(service.extension(), ".service");

  // The units still load; the one complaint is the command that is not there.
  OVUnitVerification verified = ovTestVerifyUnits(files, home.path() / "systemd");
  EXPECT_THAT(verified.report, ::testing::HasSubstr("is not executable"));
  std::istringstream lines(verified.report);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_THAT(line, ::testing::HasSubstr("is not executable")) << verified.report;
  }
  for (const fs::path& file : files) {
    OVUnitVerification conditions = ovTestEvaluateUnitConditions(file, home.path() / "systemd");
    if (file == service) {
      EXPECT_TRUE(conditions.passed) << conditions.report;
    } else {
      EXPECT_FALSE(conditions.passed) << file.filename() << ": " << conditions.report;
      EXPECT_THAT(conditions.report, ::testing::HasSubstr("ConditionFileIsExecutable="));
    }
  }

  ovTestWriteProgram(program);
  verified = ovTestVerifyUnits(files, home.path() / "systemd");
  EXPECT_TRUE(verified.passed) << verified.report;
  for (const fs::path& file : files) {
    OVUnitVerification conditions = ovTestEvaluateUnitConditions(file, home.path() / "systemd");
    EXPECT_TRUE(conditions.passed) << file.filename() << ": " << conditions.report;
  }
}

// A job that runs at load runs at every login, wanted by the user manager's default target; a
// target waits for what it wants unless told otherwise, so the manager's start-up at login
// would end only after the program's whole run and the pause after it (Beaconer's check-in,
// over the network, and ten seconds more; the pause alone once the package has gone). The
// manager's own model of the login says whether the default target waits for the service.
TEST(OVSystemdUnitsVerify, TheLoginDoesNotWaitForAJobThatRunsAtLoad) {
  OVTestHome home;
  const fs::path scratch = home.path() / "manager";
  const fs::path unitFolder = scratch / "config/systemd/user";
  const fs::path program = home.path() / "lib/Beaconer";
  ovTestWriteProgram(program);
  std::optional<OVSystemdUnits> units = ovu_systemdUnitsForJob(
      OVPlistDictionary{{"Label", "com.orvane.verify.login"},
                        {"Program", program.string()},
                        {"RunAtLoad", true},
                        {"StartInterval", 1800},
                        {"QueueDirectories", OVPlistArray{(home.path() / "output").string()}}});
  ASSERT_TRUE(units);
  writeUnits(*units, unitFolder);
  // As enabling the job links it.
  fs::create_directories(unitFolder / "default.target.wants");
  fs::create_symlink("../" + units->serviceName(),
                     unitFolder / "default.target.wants" / units->serviceName());

  // The manager may run as another user, who must reach its folder.
  fs::permissions(home.path(), fs::perms::others_exec, fs::perm_options::add);
  OVUnitVerification transaction = ovTestUserManagerTransaction(scratch);
  ASSERT_TRUE(transaction.passed) << transaction.report;
  const size_t target = transaction.report.find("-> Unit default.target:");
  const std::string targetDump =
      transaction.report.substr(target, transaction.report.find("-> Unit ", target + 1) - target);
  EXPECT_THAT(targetDump, ::testing::HasSubstr("Wants: " + units->serviceName()));
  EXPECT_THAT(targetDump, ::testing::Not(::testing::HasSubstr("After: " + units->serviceName())));
}
