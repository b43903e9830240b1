/*
 * Tests the two halves of the check-in schedule: deciding whether a launch is due, and bringing
 * the installed job's StartInterval into line with the policy. Both start from an interval in
 * minutes, which is turned into seconds, capped at a week, and taken as no schedule when it is
 * zero or negative. The first tests are pure arithmetic on fixed dates. The fixture tests write a
 * job file into a test home, run the re-sync, and compare the file and the recorded unload and
 * load calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Beaconer/launch/OVLaunchSchedule.h"
#include "foundation/jobs/OVJobNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/OVRecordingJobControl.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const OVPlistDate kLast{std::chrono::seconds(1'700'000'000)};

TEST(OVLaunchScheduleTest, SyncIntervalInSecondsIsCappedAndNeedsAPositiveValue) {
  EXPECT_EQ(ovu_syncIntervalSeconds(15), 900s);
  // 10080 minutes are exactly 604800 seconds, one week; 10081 would be 604860 and is cut back to
  // the same value.
  EXPECT_EQ(ovu_syncIntervalSeconds(10080), std::chrono::seconds(std::chrono::days(7)));
  EXPECT_EQ(ovu_syncIntervalSeconds(10081), std::chrono::seconds(std::chrono::days(7)));
  // 2^31-1 minutes times 60 overflows 32 bits; it is capped like any long interval.
  EXPECT_EQ(ovu_syncIntervalSeconds(std::numeric_limits<int32_t>::max()),
            std::chrono::seconds(std::chrono::days(7)));
  // No interval is told by nullopt, not by zero seconds, so that callers can tell "no schedule"
  // from a length of time.
  EXPECT_EQ(ovu_syncIntervalSeconds(0), std::nullopt);
  EXPECT_EQ(ovu_syncIntervalSeconds(-15), std::nullopt);
  EXPECT_EQ(ovu_syncIntervalSeconds(std::numeric_limits<int32_t>::min()), std::nullopt);
}

TEST(OVLaunchScheduleTest, DueOnceTheIntervalHasPassedSinceTheLastScheduledCheckin) {
  struct Case {
    const char* name;
    std::optional<OVPlistDate> last;
    int32_t minutes;
    OVPlistDate date;
    bool due;
  };
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  // The bound is inclusive: 15 minutes are 900 seconds, so 899.5 is too early and 900 is due. A
  // last check-in later than the date counts as due; otherwise a clock set back by an hour would
  // hold off check-ins for that hour and the interval on top. The dates 1e18 seconds away do not
  // fit a 64-bit count of nanoseconds, so the comparison must not convert to one.
  const std::vector<Case> cases = {
      {"no scheduled check-in yet", std::nullopt, 15, kLast, true},
      {"just before the interval", kLast, 15, kLast + 899.5s, false},
      {"exactly the interval", kLast, 15, kLast + 900s, true},
      {"after the interval", kLast, 15, kLast + 3600s, true},
      {"the same second", kLast, 15, kLast, false},
      {"interval 0 sets no schedule", kLast, 0, kLast + 1s, true},
      {"a negative interval sets no schedule", kLast, -30, kLast + 1s, true},
      // 2^31-1 minutes wraps to a negative product in 32 bits, which made every launch due.
      {"a huge interval is not due after a day", kLast, kMax, kLast + 24h, false},
      {"a huge interval is capped at a week", kLast, kMax, kLast + std::chrono::days(7), true},
      {"a last check-in in the future", kLast + 3600s, 15, kLast, true},
      {"the far past", OVPlistDate(-1e18s), 15, kLast, true},
      {"the far future", OVPlistDate(1e18s), kMax, kLast, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ovu_isCheckinDue(c.last, c.minutes, c.date), c.due) << c.name;
  }
}

class OVStartIntervalResyncTest : public ::testing::Test {
 protected:
  fs::path jobFile() { return ovu_beaconerJobFile(home.settings()); }

  // The job as Tidewell installs it.
  OVPlistDictionary installedJob() {
    // The installed 1800 seconds differ from the 900 that the tests ask for with 15 minutes, so a
    // re-sync has something to change.
    return {{"Label", kOVBeaconerJobLabel},
            {"Program", "/opt/orvane/Beaconer"},
            {"RunAtLoad", true},
            {"StartInterval", 1800},
            {"QueueDirectories",
             OVPlistArray{"/data/scripts/user/output", "/data/scripts/root/output"}}};
  }

  void install(const OVPlistDictionary& job) {
    fs::create_directories(jobFile().parent_path());
    ASSERT_TRUE(ovu_writePropertyList(jobFile(), OVPlistValue(job), 0644));
  }

  std::optional<OVPlistDictionary> job() { return ovu_readPropertyListDictionary(jobFile()); }

  OVStartIntervalResync resync(int32_t minutes) {
    return ovu_resyncStartInterval(home.settings(), jobs, minutes);
  }

  OVScopedLogLevel logLevel{OVLogLevelPacket};
  OVTestHome home;
  OVConsoleRecorder console;
  std::shared_ptr<OVRecordingJobControl> jobs = std::make_shared<OVRecordingJobControl>();
};

TEST_F(OVStartIntervalResyncTest, RewritesTheScheduleKeepsTheRestAndReloads) {
  install(installedJob());
  EXPECT_EQ(resync(15), OVStartIntervalResync::Changed);

  OVPlistDictionary expected = installedJob();
  expected.set("StartInterval", 900);
  // launchd starts a RunAtLoad job as soon as it is loaded, so with the flag left on, the reload
  // below would itself start a launch.
  expected.set("RunAtLoad", false);
  // The whole dictionary is compared, so a key lost or altered in the rewrite fails the test too.
  EXPECT_EQ(job(), expected);
  EXPECT_THAT(jobs->calls,
              ElementsAre("unload " + jobFile().string(), "load " + jobFile().string()));
  EXPECT_TRUE(console.contains("Change Beaconer launch agent plist syncInterval to 900 secs"));

  // Already in line: neither written nor reloaded.
  jobs->calls.clear();
  // The modification time is taken before the second call because rewriting equal content would
  // change it without changing what job() reads.
  fs::file_time_type written = fs::last_write_time(jobFile());
  EXPECT_EQ(resync(15), OVStartIntervalResync::Unchanged);
  EXPECT_THAT(jobs->calls, IsEmpty());
  EXPECT_EQ(fs::last_write_time(jobFile()), written);
}

TEST_F(OVStartIntervalResyncTest, LeavesTheJobAloneWithoutAScheduleOrAJob) {
  install(installedJob());
  // Neither value gives a schedule, so the installed 1800 seconds stay instead of being replaced
  // by zero or a negative number.
  for (int32_t minutes : {0, -15}) {
    EXPECT_EQ(resync(minutes), OVStartIntervalResync::Unchanged) << minutes;
  }
  EXPECT_EQ(job(), installedJob());

  // A retired device has no job file: the re-sync must not create one.
  fs::remove(jobFile());
  EXPECT_EQ(resync(15), OVStartIntervalResync::NoJob);
  EXPECT_FALSE(fs::exists(jobFile()));

  ovTestWriteFile(jobFile(), "not a property list");
  // A file that cannot be read as a job is reported like a missing one and keeps its content byte
  // for byte.
  EXPECT_EQ(resync(15), OVStartIntervalResync::NoJob);
  EXPECT_EQ(ovTestReadFile(jobFile()), "not a property list");
  EXPECT_THAT(jobs->calls, IsEmpty());
}

TEST_F(OVStartIntervalResyncTest, CapsTheIntervalAndReportsAFailedReload) {
  install(installedJob());
  jobs->loadSucceeds = false;
  // The new interval is on disk by the time the load fails: the result reports the failed reload,
  // and the file is not rolled back.
  EXPECT_EQ(resync(std::numeric_limits<int32_t>::max()), OVStartIntervalResync::ReloadFailed);
  const std::optional<OVPlistDictionary> written = job();
  ASSERT_TRUE(written);
  const OVPlistValue* interval = written->find("StartInterval");
  ASSERT_NE(interval, nullptr);
  EXPECT_EQ(interval->integer() ? *interval->integer() : 0, 7 * 24 * 3600);
}

}  // namespace
