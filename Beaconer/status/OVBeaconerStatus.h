#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"

// Where this computer's agent stands, as its files say: gathered without checking in and without
// writing, moving or setting aside anything, whatever a read finds. A store that cannot be read
// as it should is named in `damaged` and left exactly as it was.
struct OVBeaconerStatus {
  struct Package {
    std::string bundleID;
    std::string name;
    std::string version;
    // In progress: when it was taken in hand and handed to the runner, where recorded.
    std::optional<OVPlistDate> takenInHand;
    std::optional<OVPlistDate> handedOver;
    // Failed: false while its report waits in the refusal outbox for the server, or for the
    // next conversation to put it there.
    bool reported = true;
    // Failed: why, where it was kept (OVPackageNotes).
    std::optional<std::string> reason;
  };

  // A registration record with a check-in URL.
  bool enrolled = false;
  // The check-in server as logs show it (no query, no user information); empty when not enrolled.
  std::string server;

  // When the last conversation with the server ended, and its error (none: it ended well).
  std::optional<OVPlistDate> lastCheckIn;
  std::optional<std::string> lastCheckInError;
  // When Beaconer last ran, whether it checked in or not.
  std::optional<OVPlistDate> lastLaunch;
  // When the next scheduled check-in is due; nothing while one is due at the next launch.
  std::optional<OVPlistDate> nextCheckIn;
  int32_t syncIntervalMinutes = 0;
  // Someone asked for a check-in (the forced check-in marker waits).
  bool checkInAskedFor = false;

  size_t packageCount = 0;
  std::vector<Package> inProgress;
  std::vector<Package> failed;
  // The folder of Beaconer's log, which says why each package failed: no store keeps that.
  std::filesystem::path logFolder;

  // What waits to go to the server: package failures in the refusal outbox (one report per
  // command), the runner's answers and the agent scripts' results.
  size_t packageReportsWaiting = 0;
  size_t runnerAnswersWaiting = 0;
  size_t scriptResultsWaiting = 0;

  std::filesystem::path runnerJobFile;
  bool runnerJobInstalled = false;
  std::filesystem::path signingKeyFile;
  // Why the command signing key cannot be used; nothing when it can.
  std::optional<std::string> signingKeyProblem;

  // Each store found damaged or unreadable, one sentence each naming its file.
  std::vector<std::string> damaged;
};

// Reads the status of the agent set up by `settings`; `now` decides whether a check-in is due.
OVBeaconerStatus ovu_beaconerStatus(const OVSettings& settings, OVPlistDate now);
