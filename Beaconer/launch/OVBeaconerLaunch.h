#pragma once

#include <memory>

#include "Beaconer/checkin/OVCheckinManager.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"

// One launch of Beaconer. The job control starts the program on its schedule,
// when the user or the server forces a check-in, and when the runner leaves an
// answer; each launch decides whether a check-in is due, holds at most one
// check-in conversation, brings the job's schedule in line with the server's
// sync interval and ends with status 0, whatever happened on the way.

// The program: reads its settings (the defaults and the user's settings file),
// starts the log at level Packet in the application data folder and runs one
// launch with the system's job control. Takes no command-line options. Answers
// the exit status, 0.
int beaconerMain();

// One launch with `settings`: the marker, the schedule, the script result
// upload, the check-in conversation and the re-sync of the job's schedule,
// under the launch lock of the home (OVLaunchLock); a launch that cannot take
// it ends with a log line and changes nothing.
// `services` reach the job control, which reloads the job and removes it when
// the device is retired. Answers 0.
int runBeaconerLaunch(const OVSharedSettings& settings, OVCheckinManager::Services services);

// Whether a scheduled check-in is due at `date` by the manager's check-in
// policy.
bool isTimeToCheckIn(const OVCheckinManager& manager, OVPlistDate date);

// Records a launch at `date` in the check-in policy and, when `save`, saves it: the
// last check-in always, the last scheduled check-in only when one was due, so that
// a forced or command-driven launch leaves the schedule where it was.
void updateCheckinTime(OVCheckinManager& manager, OVPlistDate date, bool save = true);
