#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/OVPlistValue.h"
#include "foundation/platform/OVSystemdUnits.h"

namespace {

constexpr const char* kLabel = "com.orvane.mac.beaconer";

OVPlistDictionary beaconerJob() {
  return OVPlistDictionary{
      {"Label", kLabel},
      {"Program", "/opt/orvane/Beaconer"},
      {"RunAtLoad", true},
      {"StartInterval", 1800},
      {"QueueDirectories", OVPlistArray{"/data/scripts/user/output", "/data/scripts/root/output"}},
  };
}

OVPlistDictionary runnerJob(OVPlistArray arguments) {
  return OVPlistDictionary{
      {"Label", "com.orvane.mac.ovsr.user"},
      {"ProgramArguments", std::move(arguments)},
      {"RunAtLoad", false},
      {"QueueDirectories", OVPlistArray{"/data/scripts/user/input"}},
  };
}

}  // namespace

TEST(OVSystemdUnits, TurnsTheBeaconerJobIntoAServiceATimerAndAPathUnit) {
  std::optional<OVSystemdUnits> units = ovu_systemdUnitsForJob(beaconerJob());
  ASSERT_TRUE(units);
  EXPECT_EQ(units->label, kLabel);
  EXPECT_TRUE(units->runAtLoad);
  EXPECT_EQ(units->service,
            "[Unit]\nDescription=Beaconer (launch job com.orvane.mac.beaconer)\n"
            "StartLimitIntervalSec=0\n"
            "DefaultDependencies=no\nAfter=basic.target\n"
            "Conflicts=shutdown.target\nBefore=shutdown.target\n\n"
            "[Service]\nType=oneshot\n"
            "ExecCondition=/usr/bin/test -x \"/opt/orvane/Beaconer\"\n"
            "ExecStart=\"/opt/orvane/Beaconer\"\n"
            "TimeoutStartSec=12h\n"
            "ExecStopPost=-/bin/sleep 10\n"
            "\n[Install]\nWantedBy=default.target\n");
  EXPECT_EQ(
      units->timer,
      "[Unit]\nDescription=Beaconer every 1800 seconds (launch job com.orvane.mac.beaconer)\n"
      "ConditionFileIsExecutable=/opt/orvane/Beaconer\n\n"
      "[Timer]\nOnActiveSec=1800\nOnUnitActiveSec=1800\nUnit=com.orvane.mac.beaconer.service\n"
      "\n[Install]\nWantedBy=timers.target\n");
  EXPECT_EQ(units->path,
            "[Unit]\nDescription=Beaconer when its watched folders hold a file (launch job "
            "com.orvane.mac.beaconer)\n"
            "ConditionFileIsExecutable=/opt/orvane/Beaconer\n\n"
            "[Path]\nDirectoryNotEmpty=/data/scripts/user/output\n"
            "DirectoryNotEmpty=/data/scripts/root/output\n"
            "TriggerLimitIntervalSec=0\n"
            "Unit=com.orvane.mac.beaconer.service\n"
            "\n[Install]\nWantedBy=paths.target\n");
}

// systemd fails a path unit that reaches its trigger limit, or whose service reaches its start
// limit, and it then watches nothing until the next login: a burst of runner files must not
// be able to get there, for Beaconer's job nor for the runner's.
TEST(OVSystemdUnits, NoLimitCanLeaveAWatchedFolderUnwatched) {
  for (const OVPlistDictionary& job : {beaconerJob(), runnerJob({"/opt/ovsr", "-t", "/x"})}) {
    std::optional<OVSystemdUnits> units = ovu_systemdUnitsForJob(job);
    ASSERT_TRUE(units);
    ASSERT_TRUE(units->path);
    EXPECT_THAT(units->service, ::testing::HasSubstr("\nStartLimitIntervalSec=0\n"));
    EXPECT_THAT(*units->path, ::testing::HasSubstr("\nTriggerLimitIntervalSec=0\n"));
    for (const std::string* unit : {&units->service, &*units->path}) {
      EXPECT_THAT(*unit, ::testing::Not(::testing::HasSubstr("LimitBurst")));
    }
    // The busy loop the limits stood against is held off by a pause after every run.
    EXPECT_THAT(units->service, ::testing::HasSubstr("\nExecStopPost=-/bin/sleep 10\n"));
  }
}

// A run that never ends would hold its service active, and so keep every timer and watched
// folder from starting the job again: each job's run is stopped past a bound well above the
// longest legitimate one (oneshot services are bounded by their start-up time-out).
TEST(OVSystemdUnits, NoRunCanKeepItsJobFromRunningAgain) {
  for (const OVPlistDictionary& job : {beaconerJob(), runnerJob({"/opt/ovsr", "-t", "/x"})}) {
    std::optional<OVSystemdUnits> units = ovu_systemdUnitsForJob(job);
    ASSERT_TRUE(units);
    const size_t service = units->service.find("\n[Service]\nType=oneshot\n");
    ASSERT_NE(service, std::string::npos);
    const size_t bound = units->service.find("\nTimeoutStartSec=12h\n");
    ASSERT_NE(bound, std::string::npos) << units->service;
    EXPECT_GT(bound, service);
    EXPECT_EQ(bound, units->service.rfind("TimeoutStartSec=") - 1);
    EXPECT_EQ(units->service.find("infinity"), std::string::npos);
  }
}

// Once the program has gone (its package removed), no trigger of the job may start, and a
// service set off by a trigger that was already running must neither fail nor skip its pause:
// a service that fails at every trigger, or one skipped at once while a watched folder holds a
// file, would be started again and again for as long as the user is logged in.
TEST(OVSystemdUnits, TriggersStartOnlyWhileTheProgramIsThereAndTheServiceChecksBeforeRunningIt) {
  OVPlistDictionary withProgram = runnerJob({"ovsr", "-t", "/x"});
  withProgram.set("Program", "/opt/100% sure/ovsr");
  for (const OVPlistDictionary& job :
       {beaconerJob(), runnerJob({"/opt/ovsr", "-t", "/x"}), withProgram}) {
    std::optional<OVSystemdUnits> units = ovu_systemdUnitsForJob(job);
    ASSERT_TRUE(units);
    const std::string program = job.find("Program")
                                    ? *job.find("Program")->string()
                                    : *job.find("ProgramArguments")->array()->front().string();
    std::string escaped;
    for (char c : program) escaped += c == '%' ? std::string("%%") : std::string(1, c);
    for (const std::optional<std::string>& unit : {units->timer, units->path}) {
      if (!unit) continue;
      const size_t unitSectionEnd = unit->find("\n\n[");
      EXPECT_LT(unit->find("\nConditionFileIsExecutable=" + escaped + "\n"), unitSectionEnd)
          << *unit;
    }
    // The service's check is a command of its own, which comes before the program and, where
    // the job watches folders, is followed by the pause as a run is.
    EXPECT_THAT(units->service, ::testing::Not(::testing::HasSubstr("\nCondition")));
    const size_t check =
        units->service.find("\n[Service]\nType=oneshot\nExecCondition=/usr/bin/test -x \"" +
                            escaped + "\"\nExecStart=");
    EXPECT_NE(check, std::string::npos) << units->service;
    if (units->path) {
      EXPECT_GT(units->service.find("\nExecStopPost=-/bin/sleep 10\n"), check);
    }
  }
}

TEST(OVSystemdUnits, QuotesTheProgramAndEachArgumentAsSystemdReadsThem) {
  std::optional<OVSystemdUnits> units = ovu_systemdUnitsForJob(
      runnerJob({"/opt/my apps/$HOME 100%/ovsr", "-t", "/data/with \"quote\" 'and' apostrophes",
                 "-a", "/100%/$HOME/back\\slash"}));
  ASSERT_TRUE(units);
  EXPECT_FALSE(units->runAtLoad);
  EXPECT_THAT(units->service, ::testing::Not(::testing::HasSubstr("[Install]")));
  EXPECT_FALSE(units->timer);
  // The executable's path knows no "$" variables and no escapes; the arguments know both.
  EXPECT_THAT(units->service, ::testing::HasSubstr(
                                  "ExecStart=\"/opt/my apps/$HOME 100%%/ovsr\" \"-t\" \"/data/with "
                                  "\\\"quote\\\" 'and' apostrophes\" \"-a\" "
                                  "\"/100%%/$$HOME/back\\\\slash\"\n"));
  EXPECT_THAT(units->service,
              ::testing::HasSubstr("Description=ovsr (launch job com.orvane.mac.ovsr.user)\n"));

  OVPlistDictionary withProgram = runnerJob({"ovsr-$name", "-t", "/x"});
  withProgram.set("Program", "/opt/$orvane/ovsr");
  EXPECT_THAT(
      ovu_systemdUnitsForJob(withProgram)->service,
      ::testing::HasSubstr("ExecStart=@\"/opt/$orvane/ovsr\" \"ovsr-$$name\" \"-t\" \"/x\"\n"));

  OVPlistDictionary percentFolder = runnerJob({"/opt/ovsr"});
  percentFolder.set("QueueDirectories", OVPlistArray{"/data/50%/$x \"q\" \\b"});
  EXPECT_THAT(*ovu_systemdUnitsForJob(percentFolder)->path,
              ::testing::HasSubstr("DirectoryNotEmpty=/data/50%%/$x \"q\" \\b\n"));
}

TEST(OVSystemdUnits, GivesATimerOnlyForAPositiveInterval) {
  for (OVPlistValue interval : {OVPlistValue(0), OVPlistValue(-900), OVPlistValue("1800")}) {
    OVPlistDictionary job = beaconerJob();
    job.set("StartInterval", interval);
    std::optional<OVSystemdUnits> units = ovu_systemdUnitsForJob(job);
    ASSERT_TRUE(units);
    EXPECT_FALSE(units->timer);
  }
}

TEST(OVSystemdUnits, RefusesJobsThatAUnitCannotCarryUnchanged) {
  std::vector<OVPlistDictionary> refused;
  auto variant = [&](const std::string& key, OVPlistValue value) {
    OVPlistDictionary job = beaconerJob();
    job.set(key, std::move(value));
    refused.push_back(job);
  };
  variant("Label", "");
  variant("Label", "../escape");
  variant("Label", "a/b");
  variant("Label", "with blank");
  variant("Label", "-h");  // systemctl would take it for an option
  variant("Label", "--now");
  variant("Label", 7);
  variant("Program", "relative/Beaconer");
  variant("Program", "/opt/Bea\nconer");
  variant("QueueDirectories", OVPlistArray{"relative"});
  variant("QueueDirectories", OVPlistArray{"/trailing "});
  variant("QueueDirectories", OVPlistArray{"/line\nbreak"});
  variant("QueueDirectories", OVPlistArray{42});
  // What systemd would refuse to load, or load as something else.
  variant("Program", "/opt/with \"quote\"/Beaconer");
  variant("Program", "/opt/it's/Beaconer");
  variant("Program", "/opt/back\\slash/Beaconer");
  variant("Program", "/opt/latin\xe9/Beaconer");
  variant("Program", "/opt/orvane/");
  variant("Program", "/opt/orvane/Beaconer ");
  variant("QueueDirectories", OVPlistArray{"/home/me/../other/scripts/user/output"});
  variant("QueueDirectories", OVPlistArray{"/data/.."});
  variant("QueueDirectories", OVPlistArray{"/data/latin\xe9/output"});
  variant("QueueDirectories", OVPlistArray{"/data/overlong\xc0\xaf/output"});
  variant("QueueDirectories", OVPlistArray{"/data/output\\"});
  refused.push_back(runnerJob({"/opt/ovsr", "ExecStartPost=/bin/evil\n"}));
  refused.push_back(runnerJob({}));
  refused.push_back(runnerJob({"/opt/ovsr", "-a", "/data/latin\xe9"}));
  refused.push_back(runnerJob({"/opt/it's/ovsr", "-a", "/data"}));
  refused.push_back(runnerJob({"/opt/ovsr", 3}));
  OVPlistDictionary noLabel = beaconerJob();
  noLabel.remove("Label");
  refused.push_back(noLabel);

  for (size_t i = 0; i < refused.size(); ++i) {
    std::string reason;
    EXPECT_FALSE(ovu_systemdUnitsForJob(refused[i], &reason)) << "job " << i;
    EXPECT_FALSE(reason.empty()) << "job " << i;
  }
}
