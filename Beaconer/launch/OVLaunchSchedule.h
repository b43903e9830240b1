#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"
#include "foundation/jobs/OVJobControl.h"

// Beaconer's schedule: whether a launch is due for a scheduled check-in, and the interval of its
// own launch job, both following the sync interval the server sets (in minutes).

// The longest interval the schedule follows. A longer sync interval from the server is taken as
// this one, so that a device keeps checking in at least weekly whatever it was told.
inline constexpr std::chrono::seconds kOVMaximumSyncInterval = std::chrono::days(7);

// The interval `minutes` ask for, capped at kOVMaximumSyncInterval; nothing when `minutes` is
// not positive, which sets no schedule.
std::optional<std::chrono::seconds> ovu_syncIntervalSeconds(int64_t minutes);

// Whether a scheduled check-in is due at `date`: when there was none yet, when at least the sync
// interval has passed since the last one (exactly the interval counts), when the sync interval
// sets no schedule, and when the last one lies after `date` (the clock went back; waiting for
// it to catch up could keep the device silent for as long as it went back).
bool ovu_isCheckinDue(const std::optional<OVPlistDate>& lastScheduledCheckin,
                      int32_t syncIntervalMinutes, OVPlistDate date);

// What the re-sync of Beaconer's launch job did.
enum class OVStartIntervalResync {
  Unchanged,     // the job already runs at that interval, or the interval sets no schedule
  NoJob,         // the job file is missing or unreadable; it is not re-created
  Changed,       // the file was rewritten and the job reloaded
  SaveFailed,    // the file could not be written; the job was not reloaded
  ReloadFailed,  // the file was written but the job control did not load it
};

// Brings the "StartInterval" of Beaconer's job file in line with the sync interval: when they
// differ, "StartInterval" becomes the interval in seconds and "RunAtLoad" false (so the reload
// does not start Beaconer again at once), every other key stays, the file is saved and the job
// reloaded.
OVStartIntervalResync ovu_resyncStartInterval(const OVSettings& settings,
                                              std::shared_ptr<OVJobControl> jobControl,
                                              int32_t syncIntervalMinutes);
