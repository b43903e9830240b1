#include "foundation/platform/OVSystemdUnits.h"

#include <vector>

#include "foundation/base/OVSafeNames.h"

namespace {

constexpr size_t kLongestJobLabel = 200;

// A job started by its watched folders could be started without end while something stays in
// them; systemd stops it once it starts more often than this, and the path unit with it.
constexpr const char* kStartLimit = "StartLimitIntervalSec=60\nStartLimitBurst=10\n";
constexpr const char* kTriggerLimit = "TriggerLimitIntervalSec=60s\nTriggerLimitBurst=10\n";

bool hasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// One word of ExecStart=, quoted so that systemd takes it verbatim: no splitting at blanks, no
// C escapes, no "%" specifiers and no "$" variables.
std::string quotedWord(const std::string& word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    if (c == '$') quoted += '$';
    quoted += c;
  }
  return quoted + "\"";
}

// A path setting of a path unit is taken as the rest of the line after specifier expansion.
std::string pathSetting(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

bool isAbsoluteAndPlain(const std::string& path) {
  constexpr const char* kBlank = " \t";
  return !path.empty() && path.front() == '/' && !hasControlCharacter(path) &&
         path.find_last_of(kBlank) != path.size() - 1;
}

std::optional<OVSystemdUnits> refuse(std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
  return std::nullopt;
}

const std::string* stringValue(const OVPlistDictionary& job, std::string_view key) {
  const OVPlistValue* value = job.find(key);
  return value ? value->string() : nullptr;
}

}  // namespace

std::optional<OVSystemdUnits> ovu_systemdUnitsForJob(const OVPlistDictionary& job,
                                                     std::string* reason) {
  OVSystemdUnits units;
  const std::string* label = stringValue(job, "Label");
  if (label == nullptr || !ovu_isUsableJobLabel(*label)) {
    return refuse(reason, "the job has no usable Label");
  }
  units.label = *label;

  std::vector<std::string> arguments;
  if (const OVPlistValue* list = job.find("ProgramArguments"); list && list->array()) {
    for (const OVPlistValue& element : *list->array()) {
      if (element.string() == nullptr) return refuse(reason, "ProgramArguments holds a non-text");
      arguments.push_back(*element.string());
    }
  }
  const std::string* program = stringValue(job, "Program");
  std::string executable = program ? *program : (arguments.empty() ? "" : arguments.front());
  if (executable.empty() || executable.front() != '/') {
    return refuse(reason, "the job has no absolute Program");
  }
  if (hasControlCharacter(executable)) return refuse(reason, "the program path is not plain");
  for (const std::string& argument : arguments) {
    if (hasControlCharacter(argument))
      return refuse(reason, "an argument holds a control character");
  }

  std::string command;
  if (program && !arguments.empty()) {
    // "@" hands the first argument to the program as its own name, as "Program" does.
    command = "@" + quotedWord(*program);
    for (const std::string& argument : arguments) command += " " + quotedWord(argument);
  } else if (program) {
    command = quotedWord(*program);
  } else {
    for (const std::string& argument : arguments) {
      if (!command.empty()) command += ' ';
      command += quotedWord(argument);
    }
  }

  if (const OVPlistValue* runAtLoad = job.find("RunAtLoad"); runAtLoad && runAtLoad->boolean()) {
    units.runAtLoad = *runAtLoad->boolean();
  }
  std::string description = "Description=" + units.label + "\n";
  units.service = "[Unit]\n" + description + kStartLimit +
                  "\n[Service]\nType=simple\nExecStart=" + command + "\n";
  // A login agent that runs at load runs at every login too: the user manager reaches its
  // default target when the user logs in.
  if (units.runAtLoad) units.service += "\n[Install]\nWantedBy=default.target\n";

  if (const OVPlistValue* interval = job.find("StartInterval")) {
    const int64_t* seconds = interval->integer();
    if (seconds && *seconds > 0) {
      std::string every = std::to_string(*seconds);
      units.timer = "[Unit]\n" + description + "\n[Timer]\nOnActiveSec=" + every +
                    "\nOnUnitActiveSec=" + every + "\nUnit=" + units.serviceName() +
                    "\n\n[Install]\nWantedBy=timers.target\n";
    }
  }

  if (const OVPlistValue* folders = job.find("QueueDirectories"); folders && folders->array()) {
    std::string watches;
    for (const OVPlistValue& element : *folders->array()) {
      if (element.string() == nullptr || !isAbsoluteAndPlain(*element.string())) {
        return refuse(reason, "QueueDirectories holds an unusable folder");
      }
      watches += "DirectoryNotEmpty=" + pathSetting(*element.string()) + "\n";
    }
    if (!watches.empty()) {
      units.path = "[Unit]\n" + description + "\n[Path]\n" + watches + kTriggerLimit +
                   "Unit=" + units.serviceName() + "\n\n[Install]\nWantedBy=paths.target\n";
    }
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
