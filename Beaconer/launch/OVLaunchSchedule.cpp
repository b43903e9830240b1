/*
 * Turns the server's sync interval from minutes into capped seconds and uses that one conversion
 * twice: to decide whether a check-in is due, and to set the interval of the launch job. Because
 * both go through ovu_syncIntervalSeconds, the decision and the job follow the same cap. The job
 * file is rewritten, and the job restarted, only when its stored interval differs from the wanted
 * one.
 */
#include "Beaconer/launch/OVLaunchSchedule.h"

#include <algorithm>

#include "foundation/jobs/OVJobNames.h"
#include "foundation/jobs/OVLaunchAgent.h"
#include "foundation/log/OVLog.h"

std::optional<std::chrono::seconds> ovu_syncIntervalSeconds(int64_t minutes) {
  if (minutes <= 0) return std::nullopt;
  constexpr int64_t kMaximumMinutes =
      std::chrono::duration_cast<std::chrono::minutes>(kOVMaximumSyncInterval).count();
  // The minimum is taken while the value is still in minutes, so the multiplication by 60 cannot
  // overflow: 60 gives 3600 s, and 20000 is cut to 10080 minutes, which is 604800 s.
  return std::chrono::minutes(std::min(minutes, kMaximumMinutes));
}

bool ovu_isCheckinDue(const std::optional<OVPlistDate>& lastScheduledCheckin,
                      int32_t syncIntervalMinutes, OVPlistDate date) {
  if (!lastScheduledCheckin) return true;
  std::optional<std::chrono::seconds> interval = ovu_syncIntervalSeconds(syncIntervalMinutes);
  if (!interval) return true;
  // The time passed is compared with the interval rather than added to the last check-in, so
  // that no date or interval can overflow the sum.
  std::chrono::duration<double> passed = date - *lastScheduledCheckin;
  if (passed.count() < 0) return true;
  // Fractions of a second count: with a 60-minute interval, 3599.5 s is not yet due and 3600 s is.
  return passed >= *interval;
}

OVStartIntervalResync ovu_resyncStartInterval(const OVSettings& settings,
                                              std::shared_ptr<OVJobControl> jobControl,
                                              int32_t syncIntervalMinutes) {
  std::optional<std::chrono::seconds> interval = ovu_syncIntervalSeconds(syncIntervalMinutes);
  if (!interval) return OVStartIntervalResync::Unchanged;
  std::filesystem::path file = ovu_beaconerJobFile(settings);
  if (file.empty()) return OVStartIntervalResync::NoJob;
  OVLaunchAgent agent(file, settings, std::move(jobControl));
  if (!agent.dict()) {
    OVLog::log(OVLogLevelDebug, "Beaconer launch agent plist %@ is missing; it stays so", file);
    return OVStartIntervalResync::NoJob;
  }

  const int64_t wanted = interval->count();
  const OVPlistValue* current = agent.dict()->find("StartInterval");
  // A StartInterval that is missing or is not an integer counts as different, so it is rewritten
  // too.
  if (current && current->integer() && *current->integer() == wanted) {
    return OVStartIntervalResync::Unchanged;
  }
  OVLog::log(OVLogLevelDebug, "Change Beaconer launch agent plist syncInterval to %@ secs", wanted);
  OVPlistDictionary job = *agent.dict();
  job.set("StartInterval", OVPlistValue(static_cast<long long>(wanted)));
  job.set("RunAtLoad", OVPlistValue(false));
  agent.setDict(std::move(job));
  if (!agent.save()) return OVStartIntervalResync::SaveFailed;
  return agent.restart() ? OVStartIntervalResync::Changed : OVStartIntervalResync::ReloadFailed;
}
