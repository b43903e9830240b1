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
            "[Unit]\nDescription=com.orvane.mac.beaconer\n"
            "StartLimitIntervalSec=60\nStartLimitBurst=10\n\n"
            "[Service]\nType=simple\nExecStart=\"/opt/orvane/Beaconer\"\n"
            "\n[Install]\nWantedBy=default.target\n");
  EXPECT_EQ(
      units->timer,
      "[Unit]\nDescription=com.orvane.mac.beaconer\n\n"
      "[Timer]\nOnActiveSec=1800\nOnUnitActiveSec=1800\nUnit=com.orvane.mac.beaconer.service\n"
      "\n[Install]\nWantedBy=timers.target\n");
  EXPECT_EQ(units->path,
            "[Unit]\nDescription=com.orvane.mac.beaconer\n\n"
            "[Path]\nDirectoryNotEmpty=/data/scripts/user/output\n"
            "DirectoryNotEmpty=/data/scripts/root/output\n"
            "TriggerLimitIntervalSec=60s\nTriggerLimitBurst=10\n"
            "Unit=com.orvane.mac.beaconer.service\n"
            "\n[Install]\nWantedBy=paths.target\n");
}

TEST(OVSystemdUnits, QuotesEveryArgumentSoThatSystemdTakesItVerbatim) {
  std::optional<OVSystemdUnits> units = ovu_systemdUnitsForJob(runnerJob(
      {"/opt/my apps/ovsr", "-t", "/data/with \"quote\"", "-a", "/100%/$HOME/back\\slash"}));
  ASSERT_TRUE(units);
  EXPECT_FALSE(units->runAtLoad);
  EXPECT_THAT(units->service, ::testing::Not(::testing::HasSubstr("[Install]")));
  EXPECT_FALSE(units->timer);
  EXPECT_THAT(units->service,
              ::testing::HasSubstr("ExecStart=\"/opt/my apps/ovsr\" \"-t\" \"/data/with "
                                   "\\\"quote\\\"\" \"-a\" \"/100%%/$$HOME/back\\\\slash\"\n"));

  OVPlistDictionary withProgram = runnerJob({"ovsr-name", "-t", "/x"});
  withProgram.set("Program", "/opt/orvane/ovsr");
  EXPECT_THAT(
      ovu_systemdUnitsForJob(withProgram)->service,
      ::testing::HasSubstr("ExecStart=@\"/opt/orvane/ovsr\" \"ovsr-name\" \"-t\" \"/x\"\n"));

  OVPlistDictionary percentFolder = runnerJob({"/opt/ovsr"});
  percentFolder.set("QueueDirectories", OVPlistArray{"/data/50%"});
  EXPECT_THAT(*ovu_systemdUnitsForJob(percentFolder)->path,
              ::testing::HasSubstr("DirectoryNotEmpty=/data/50%%\n"));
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
  refused.push_back(runnerJob({"/opt/ovsr", "ExecStartPost=/bin/evil\n"}));
  refused.push_back(runnerJob({}));
  refused.push_back(runnerJob({"/opt/ovsr", 3}));
  OVPlistDictionary noLabel = beaconerJob();
  noLabel.remove("Label");
  refused.push_back(noLabel);

  for (const OVPlistDictionary& job : refused) {
    std::string reason;
    EXPECT_FALSE(ovu_systemdUnitsForJob(job, &reason));
    EXPECT_FALSE(reason.empty());
  }
}
