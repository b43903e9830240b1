#include "foundation/platform/OVSystemdUnits.h"

#include <filesystem>
#include <vector>

#include "foundation/base/OVSafeNames.h"

namespace {

constexpr size_t kLongestJobLabel = 200;

// A watched folder must never end up unwatched: systemd fails a path unit that reaches its
// trigger limit, and with it the path unit of a service that reaches its start limit, and
// neither comes back before the next login. So both limits are off, and the service paces
// itself instead: after every start, whatever its outcome (the program run, failed or found
// missing), it holds its slot for the pause, so that a folder that stays non-empty starts it at
// most once per pause, as launchd's throttling does. The pause's failure (a stop that cuts it
// short) is no failure of the job.
constexpr const char* kNoStartLimit = "StartLimitIntervalSec=0\n";
constexpr const char* kNoTriggerLimit = "TriggerLimitIntervalSec=0\n";
constexpr const char* kPauseAfterRun = "ExecStopPost=-/bin/sleep 10\n";
// A target waits for every unit it wants unless that unit forgoes the default dependencies: the
// user manager's start-up at login would wait for a run at load, its whole conversation and
// the pause after it. The service keeps the other default dependencies of a user's service.
// No single run may keep the job from running again: a run that hangs (on a file it cannot get
// through, a peer that never answers) would otherwise hold the service active, and with it every
// later timer and watched-folder start, until the next login. A oneshot service runs its program
// as its start-up, which RuntimeMaxSec= does not bound (systemd.service(5)); TimeoutStartSec=
// does, and systemd then stops it as it stops any service (SIGTERM, then SIGKILL). The bound is
// far above the longest legitimate run, a conversation that downloads a package of the download
// size cap (4 GiB) over a slow line (1 Mbit/s takes some 9.5 hours).
constexpr const char* kLongestRun = "TimeoutStartSec=12h\n";
constexpr const char* kOwnDependencies =
    "DefaultDependencies=no\nAfter=basic.target\nConflicts=shutdown.target\n"
    "Before=shutdown.target\n";

bool hasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// systemd ignores a unit line that is not UTF-8, and with it the setting.
bool isUTF8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2;
      code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

// "%" starts a specifier in every setting written here; "%%" is a plain "%".
std::string withoutSpecifiers(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

// The executable's path in ExecStart=: once unquoted, systemd takes it verbatim apart from "%"
// specifiers: no C escapes and no "$" variables (a "$$" would stay "$$"). It accepts no quote,
// apostrophe or backslash there at all (see usableExecutable).
std::string quotedExecutable(const std::string& path) {
  return "\"" + withoutSpecifiers(path) + "\"";
}

// An argument in ExecStart=: C escapes, "%" specifiers and "$" variables are all undone, so each
// is escaped to come out verbatim.
std::string quotedArgument(const std::string& word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    if (c == '$') quoted += '$';
    quoted += c;
  }
  return quoted + "\"";
}

// Why systemd could not run `path` as the executable, or nothing.
std::optional<std::string> unusableExecutable(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.back() == '/') {
    return "the job has no absolute Program";
  }
  if (hasControlCharacter(path)) return "the program path is not plain";
  // The condition on the program is the rest of its line, whose blanks at the end systemd drops.
  if (path.back() == ' ' || path.back() == '\t') return "the program path ends in a blank";
  if (!isUTF8(path)) return "the program path is not UTF-8, which systemd requires";
  if (path.find_first_of("\"'\\") != std::string::npos) {
    return "the program path holds a quote, an apostrophe or a backslash, which systemd does "
           "not accept in an executable's path";
  }
  return std::nullopt;
}

// A path setting of a path unit is the rest of its line, after specifier expansion; systemd
// refuses one that is not UTF-8 or not normalized ("..").
std::optional<std::string> unusableWatchedFolder(const std::string& folder) {
  constexpr const char* kBlank = " \t";
  if (folder.empty() || folder.front() != '/' || hasControlCharacter(folder) ||
      folder.find_last_of(kBlank) == folder.size() - 1) {
    return "QueueDirectories holds an unusable folder";
  }
  if (!isUTF8(folder)) return "QueueDirectories holds a folder that is not UTF-8: " + folder;
  // A backslash at the end of a line would join the next line to it.
  if (folder.back() == '\\') return "QueueDirectories holds a folder ending in a backslash";
  for (const std::filesystem::path& component : std::filesystem::path(folder)) {
    if (component == "..") {
      return "QueueDirectories holds a folder with a \"..\" component, which systemd does not "
             "watch: " +
             folder;
    }
  }
  return std::nullopt;
}

const std::string* stringValue(const OVPlistDictionary& job, std::string_view key) {
  const OVPlistValue* value = job.find(key);
  return value ? value->string() : nullptr;
}

// What runs: the executable's path and the whole ExecStart= command line.
struct Command {
  std::string executable;
  std::string line;
};

// The job's program and arguments as systemd reads them, or the reason they cannot be.
std::optional<Command> commandOfJob(const OVPlistDictionary& job, std::string& reason) {
  std::vector<std::string> arguments;
  if (const OVPlistValue* list = job.find("ProgramArguments"); list && list->array()) {
    for (const OVPlistValue& element : *list->array()) {
      if (element.string() == nullptr) {
        reason = "ProgramArguments holds a non-text";
        return std::nullopt;
      }
      arguments.push_back(*element.string());
    }
  }
  const std::string* program = stringValue(job, "Program");
  Command command;
  command.executable = program ? *program : (arguments.empty() ? "" : arguments.front());
  if (std::optional<std::string> unusable = unusableExecutable(command.executable)) {
    reason = *unusable;
    return std::nullopt;
  }
  for (const std::string& argument : arguments) {
    if (hasControlCharacter(argument)) {
      reason = "an argument holds a control character";
      return std::nullopt;
    }
    if (!isUTF8(argument)) {
      reason = "an argument is not UTF-8";
      return std::nullopt;
    }
  }

  if (program && !arguments.empty()) {
    // "@" hands the first argument to the program as its own name, as "Program" does.
    command.line = "@" + quotedExecutable(*program);
    for (const std::string& argument : arguments) command.line += " " + quotedArgument(argument);
  } else {
    command.line = quotedExecutable(command.executable);
    for (size_t i = program ? 0 : 1; i < arguments.size(); ++i) {
      command.line += " " + quotedArgument(arguments[i]);
    }
  }
  return command;
}

// The path unit's watch lines for "QueueDirectories" (empty without watched folders), or the
// reason a folder cannot be watched.
std::optional<std::string> watchesOfJob(const OVPlistDictionary& job, std::string& reason) {
  std::string watches;
  const OVPlistValue* folders = job.find("QueueDirectories");
  if (folders == nullptr || folders->array() == nullptr) return watches;
  for (const OVPlistValue& element : *folders->array()) {
    if (element.string() == nullptr) {
      reason = "QueueDirectories holds an unusable folder";
      return std::nullopt;
    }
    if (std::optional<std::string> unusable = unusableWatchedFolder(*element.string())) {
      reason = *unusable;
      return std::nullopt;
    }
    watches += "DirectoryNotEmpty=" + withoutSpecifiers(*element.string()) + "\n";
  }
  return watches;
}

// A positive "StartInterval" in seconds, or nothing.
std::optional<int64_t> intervalOfJob(const OVPlistDictionary& job) {
  const OVPlistValue* interval = job.find("StartInterval");
  const int64_t* seconds = interval ? interval->integer() : nullptr;
  if (seconds == nullptr || *seconds <= 0) return std::nullopt;
  return *seconds;
}

// The lines every unit of a job starts with: what `systemctl --user status` shows (the
// program's name, what the unit does, the job it comes from).
std::string unitSection(const std::string& name, const std::string& what,
                        const std::string& label) {
  return "[Unit]\nDescription=" + name + what + " (launch job " + label + ")\n";
}

// What keeps a trigger quiet once its program has gone (the package removed): a timer or a
// path unit that does not start neither fails nor sets anything off, so none is active after
// the next login.
std::string triggerCondition(const Command& command) {
  return "ConditionFileIsExecutable=" + withoutSpecifiers(command.executable) + "\n";
}

// The service checks for its program with a command instead. A unit condition that fails skips
// the whole start, the pause after the run with it: a path unit that was already watching when
// the program went (its user manager out of the removal's reach) would then start the skipped
// service again at once, for as long as a file waits in its folder. A failing ExecCondition=
// skips only the program, is no failure of the unit, and ExecStopPost= still runs, so a
// missing program costs one start per pause.
std::string serviceCondition(const Command& command) {
  return "ExecCondition=/usr/bin/test -x " + quotedArgument(command.executable) + "\n";
}

}  // namespace

std::optional<OVSystemdUnits> ovu_systemdUnitsForJob(const OVPlistDictionary& job,
                                                     std::string* reason) {
  std::string why;
  auto refuse = [&](std::string text) -> std::optional<OVSystemdUnits> {
    if (reason) *reason = std::move(text);
    return std::nullopt;
  };
  OVSystemdUnits units;
  const std::string* label = stringValue(job, "Label");
  if (label == nullptr || !ovu_isUsableJobLabel(*label))
    return refuse("the job has no usable Label");
  units.label = *label;
  std::optional<Command> command = commandOfJob(job, why);
  if (!command) return refuse(why);
  std::optional<std::string> watches = watchesOfJob(job, why);
  if (!watches) return refuse(why);
  if (const OVPlistValue* runAtLoad = job.find("RunAtLoad"); runAtLoad && runAtLoad->boolean()) {
    units.runAtLoad = *runAtLoad->boolean();
  }

  const std::string name =
      withoutSpecifiers(std::filesystem::path(command->executable).filename().string());
  // The program runs to its end each time it is started; a start while it runs is no second run.
  units.service = unitSection(name, "", units.label) + kNoStartLimit + kOwnDependencies +
                  "\n[Service]\nType=oneshot\n" + serviceCondition(*command) +
                  "ExecStart=" + command->line + "\n" + kLongestRun;
  if (!watches->empty()) units.service += kPauseAfterRun;
  // A login agent that runs at load runs at every login too: the user manager reaches its
  // default target when the user logs in.
  if (units.runAtLoad) units.service += "\n[Install]\nWantedBy=default.target\n";

  if (std::optional<int64_t> seconds = intervalOfJob(job)) {
    const std::string every = std::to_string(*seconds);
    units.timer = unitSection(name, " every " + every + " seconds", units.label) +
                  triggerCondition(*command) + "\n[Timer]\nOnActiveSec=" + every +
                  "\nOnUnitActiveSec=" + every + "\nUnit=" + units.serviceName() +
                  "\n\n[Install]\nWantedBy=timers.target\n";
  }

  if (!watches->empty()) {
    units.path = unitSection(name, " when its watched folders hold a file", units.label) +
                 triggerCondition(*command) + "\n[Path]\n" + *watches + kNoTriggerLimit +
                 "Unit=" + units.serviceName() + "\n\n[Install]\nWantedBy=paths.target\n";
  }
  return units;
}

bool ovu_isUsableJobLabel(const std::string& label) {
  if (!ovu_isSafePathComponent(label) || label.size() > kLongestJobLabel) return false;
  // systemctl would take a leading "-" for an option, whatever follows.
  if (label.front() == '-') return false;
  for (char c : label) {
    bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}
