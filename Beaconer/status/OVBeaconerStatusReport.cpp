/*
 * Turns an OVBeaconerStatus into text for a person or JSON for a script, and runs the command that
 * prints either. beaconerStatusMain silences the log, reads the settings, gathers the status once
 * and passes it to one of the two writers, which work from the struct alone. Both take their times
 * from timeText. They differ with text from outside: the text form escapes and cuts it through
 * `shown`, while the JSON form keeps it whole and leaves the escaping to the library.
 */
#include "Beaconer/status/OVBeaconerStatusReport.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/base/OVEscape.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVConsole.h"
#include "foundation/platform/OVProcessInfo.h"
#include "foundation/storage/OVSettingsFile.h"

namespace {

// Past this a text from outside is cut in the text form: a name may be 64 KiB long.
constexpr size_t kShownTextBytes = 200;

// Gives an empty string for a missing date, so callers that print a time test for the date first.
std::string timeText(const std::optional<OVPlistDate>& date) {
  if (!date) return {};
  // floor rounds towards the past on both sides of 1970: 1.9 s becomes 1 and -0.5 s becomes -1,
  // where a plain cast would give 0.
  const auto seconds = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(date->time_since_epoch()).count());
  std::tm utc{};
  char text[32] = {};
  // A usual result such as 2024-05-01T08:30:00Z takes 20 characters and fits the buffer. gmtime_r
  // fails on a year that a tm cannot hold, and strftime returns 0 when the text does not fit; the
  // buffer's contents cannot be relied on then, so nothing is shown.
  if (::gmtime_r(&seconds, &utc) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    return {};
  }
  return text;
}

// The limit counts bytes before escaping, so the result may be longer than 200, and no escape
// sequence is cut in half. A text of 200 bytes stays whole; one of 250 shows its first 200 and
// then "... (250 bytes)".
std::string shown(std::string_view text) {
  if (text.size() <= kShownTextBytes) return ovu_escapeControlCharacters(text);
  return ovu_escapeControlCharacters(text.substr(0, kShownTextBytes)) + "... (" +
         std::to_string(text.size()) + " bytes)";
}

// Only a count of exactly 1 takes the singular: "0 packages", "1 package", "2 packages".
std::string counted(size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Has no line break at its end, because the callers add the package's state to the same line. An
// empty name or version is left out together with its space.
std::string packageLine(const OVBeaconerStatus::Package& package) {
  std::string line = "    " + shown(package.bundleID);
  if (!package.name.empty()) line += " \"" + shown(package.name) + "\"";
  if (!package.version.empty()) line += " " + shown(package.version);
  return line;
}

// A missing date becomes null, so its key is still present for scripts to read.
nlohmann::ordered_json timeJSON(const std::optional<OVPlistDate>& date) {
  if (!date) return nullptr;
  return timeText(date);
}

// The library reads a list of pairs that each begin with a string as an object. ordered_json keeps
// the order of insertion, so the keys that callers add come after these three.
nlohmann::ordered_json packageJSON(const OVBeaconerStatus::Package& package) {
  return {{"bundleID", package.bundleID}, {"name", package.name}, {"version", package.version}};
}

}  // namespace

std::string ovu_beaconerStatusText(const OVBeaconerStatus& status) {
  std::string text;
  if (status.enrolled) {
    text += "Enrolled with " + shown(status.server) + "\n";
  } else {
    text += "Not enrolled: Tidewell enrols this computer\n";
  }
  // The error is shown only beside a time: without a recorded check-in the line says "none
  // recorded".
  if (status.lastCheckIn) {
    text += "Last check-in: " + timeText(status.lastCheckIn) +
            (status.lastCheckInError ? ", failed: " + shown(*status.lastCheckInError)
                                     : std::string(", ended well")) +
            "\n";
  } else {
    text += "Last check-in: none recorded\n";
  }
  if (status.lastLaunch) text += "Last launch: " + timeText(status.lastLaunch) + "\n";
  if (status.enrolled) {
    // An empty `nextCheckIn` reads as due at the next launch. A negative interval is raised to 0
    // first, because the cast to size_t would turn -1 into a huge number.
    text +=
        "Next check-in: " +
        (status.nextCheckIn ? "due at " + timeText(status.nextCheckIn)
                            : std::string("due at the next launch")) +
        " (every " +
        counted(static_cast<size_t>(std::max(status.syncIntervalMinutes, 0)), "minute", "minutes") +
        ")" + (status.checkInAskedFor ? "; a check-in is asked for" : "") + "\n";
  }
  text += "Packages: " + counted(status.packageCount, "package", "packages") +
          " in the registry, " + std::to_string(status.inProgress.size()) + " in progress, " +
          std::to_string(status.failed.size()) + " failed\n";
  if (!status.inProgress.empty()) text += "  In progress:\n";
  for (const OVBeaconerStatus::Package& package : status.inProgress) {
    std::string line = packageLine(package);
    // The handover comes after the taking in hand, so its time wins when both are recorded. With
    // neither, the line names the package alone.
    if (package.handedOver) {
      line += ": with the runner since " + timeText(package.handedOver);
    } else if (package.takenInHand) {
      line += ": downloading or waiting for the runner since " + timeText(package.takenInHand);
    }
    text += line + "\n";
  }
  if (!status.failed.empty()) {
    text += "  Failed (Beaconer's log, in " + status.logFolder.string() + ", has more on each):\n";
  }
  for (const OVBeaconerStatus::Package& package : status.failed) {
    text += packageLine(package) +
            (package.reported ? ": reported to the server"
                              : ": not reported yet, the report waits to go to the server") +
            "\n";
    if (package.reason) text += "      Why: " + shown(*package.reason) + "\n";
  }
  text +=
      "Waiting to go to the server: " +
      counted(status.packageReportsWaiting, "package failure report", "package failure reports") +
      ", " + counted(status.runnerAnswersWaiting, "answer of the runner", "answers of the runner") +
      ", " + counted(status.scriptResultsWaiting, "script result", "script results") + "\n";
  text += "Runner's job: " +
          std::string(status.runnerJobInstalled ? "installed (" : "not installed (") +
          status.runnerJobFile.string() + ")\n";
  text += "Command signing key " + status.signingKeyFile.string() +
          (status.signingKeyProblem
               ? ": cannot be used (" + shown(*status.signingKeyProblem) +
                     "); an administrator provides it, and without it no install or script "
                     "reaches the runner"
               : ": there") +
          "\n";
  // These sentences go through `shown` too, so a long one is cut here and stands whole only in the
  // JSON.
  for (const std::string& damage : status.damaged) text += "Damaged: " + shown(damage) + "\n";
  return text;
}

std::string ovu_beaconerStatusJSON(const OVBeaconerStatus& status) {
  nlohmann::ordered_json inProgress = nlohmann::ordered_json::array();
  for (const OVBeaconerStatus::Package& package : status.inProgress) {
    nlohmann::ordered_json entry = packageJSON(package);
    entry["takenInHand"] = timeJSON(package.takenInHand);
    entry["handedOver"] = timeJSON(package.handedOver);
    inProgress.push_back(std::move(entry));
  }
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  for (const OVBeaconerStatus::Package& package : status.failed) {
    nlohmann::ordered_json entry = packageJSON(package);
    entry["reported"] = package.reported;
    // Both arms are wrapped because a string and a null pointer have no common type for the
    // conditional. The same holds for the wrapped values further down.
    entry["reason"] =
        package.reason ? nlohmann::ordered_json(*package.reason) : nlohmann::ordered_json(nullptr);
    failed.push_back(std::move(entry));
  }
  nlohmann::ordered_json signingKey = {{"file", status.signingKeyFile.string()},
                                       {"usable", !status.signingKeyProblem}};
  // Unlike the other optional values, "problem" is left out when there is none; scripts should
  // test "usable".
  if (status.signingKeyProblem) signingKey["problem"] = *status.signingKeyProblem;
  const nlohmann::ordered_json object = {
      {"enrolled", status.enrolled},
      {"server",
       status.enrolled ? nlohmann::ordered_json(status.server) : nlohmann::ordered_json(nullptr)},
      {"lastCheckIn",
       {{"at", timeJSON(status.lastCheckIn)},
        {"error", status.lastCheckInError ? nlohmann::ordered_json(*status.lastCheckInError)
                                          : nlohmann::ordered_json(nullptr)}}},
      {"lastLaunch", timeJSON(status.lastLaunch)},
      {"nextCheckIn",
       {{"dueAt", timeJSON(status.nextCheckIn)},
        {"syncIntervalMinutes", status.syncIntervalMinutes},
        {"askedFor", status.checkInAskedFor}}},
      {"packages",
       {{"count", status.packageCount}, {"inProgress", inProgress}, {"failed", failed}}},
      {"waiting",
       {{"packageFailureReports", status.packageReportsWaiting},
        {"runnerAnswers", status.runnerAnswersWaiting},
        {"scriptResults", status.scriptResultsWaiting}}},
      {"runnerJob",
       {{"file", status.runnerJobFile.string()}, {"installed", status.runnerJobInstalled}}},
      {"commandSigningKey", signingKey},
      {"damaged", status.damaged},
  };
  // Two spaces of indent, with non-ASCII text written as it is. The replace handler matters: by
  // default dump throws on bytes that are not UTF-8, and a single odd file name or package name
  // would cost the whole report.
  return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

int beaconerStatusMain(bool json) {
  // The readers' own lines speak of a launch that mends what it finds; the status names what it
  // found itself, and no line reaches a log file.
  OVLog::setLogLevel(OVLogLevelError);
  // The level still lets errors through, and this empty sink drops them. Both calls must come
  // before the settings are read, or lines logged during that read could mix with the report.
  ovu_setConsoleSink([](std::string_view) {});
  const OVSettings settings =
      ovu_programSettings(ovu_currentSettingsEnvironment("Beaconer"), nullptr);
  const OVBeaconerStatus status = ovu_beaconerStatus(settings, std::chrono::system_clock::now());
  const std::string report = json ? ovu_beaconerStatusJSON(status) : ovu_beaconerStatusText(status);
  // Written by its length and not as a format string, so a percent sign or a zero byte in the
  // report changes nothing.
  std::fwrite(report.data(), 1, report.size(), stdout);
  // Damage found in a store does not change the exit status; a script has to look at "damaged" in
  // the JSON.
  return 0;
}
