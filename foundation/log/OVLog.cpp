#include "foundation/log/OVLog.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include "foundation/base/OVClock.h"
#include "foundation/base/OVEscape.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/platform/OVConsole.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/platform/OVProcessInfo.h"

namespace {

constexpr const char* kLevelNames[] = {"Error", "Warning",  "Info",  "Detail",
                                       "Debug", "Protocol", "Packet"};

// The level is read on every call from any thread, without the logger lock.
std::atomic<unsigned> currentLevel{OVLog::kInitialLevel};

// The most verbose level the console gets; read on every call, like the level.
std::atomic<unsigned> consoleThreshold{std::numeric_limits<unsigned>::max()};

// The logger this copy forwards to (OVLog::forwardTo); null while it writes itself.
std::atomic<void (*)(unsigned, std::string_view)> forwardedWrite{nullptr};
std::atomic<unsigned (*)()> forwardedLevel{nullptr};

// File lines logged before the first configure() wait here for the log file, up to this many
// bytes; later ones are counted and the count is written in their place.
constexpr size_t kEarlyLinesLimit = 64 * 1024;

struct LoggerState {
  std::recursive_mutex lock;
  std::optional<std::filesystem::path> folderOverride;
  std::filesystem::path dataFolder;
  std::string programName;
  std::string userName;
  std::vector<std::string> fileNames;
  OVFileDescriptor descriptor;
  bool configured = false;
  std::vector<std::string> earlyLines;
  size_t earlyBytes = 0;
  size_t earlyLinesDropped = 0;
  // The date of the last line and its second: a launch writes most of its lines within one.
  std::time_t datedSecond = -1;
  std::string dated;
};

// Never destroyed, so that threads still logging during exit find it intact.
LoggerState& state() {
  static LoggerState* instance = new LoggerState;
  return *instance;
}

// The system's words for a failed file operation, as the console lines give them.
std::string errorText(const OVError& error) {
  if (error.domain == kOVPOSIXErrorDomain && error.code != ELOOP && error.code != ENXIO &&
      error.code != EINVAL) {
    return std::strerror(static_cast<int>(error.code));
  }
  return error.description;
}

bool isOutsideAnyUser(const std::string& path) { return path.rfind("/var/", 0) == 0; }

const std::filesystem::path& logFolder(const LoggerState& s) {
  return s.folderOverride ? *s.folderOverride : s.dataFolder;
}

// Null for the system's clock, so that it needs no dynamic initialisation.
std::atomic<const OVClock*> logClock{nullptr};

// "EEE MMM d H:mm:ss Z" in the C locale and the local time zone: "Tue Mar 5 9:07:03 +0100".
// Appends `value` (not negative) in decimal, with leading zeros up to `width` digits.
void appendNumber(std::string& text, long value, int width) {
  char digits[24];
  const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
  for (long length = written.ptr - digits; length < width; ++length) text += '0';
  text.append(digits, written.ptr);
}

// "Wed Dec 16 9:05:07 +0100": every line starts with it, so it is put together by hand rather
// than by the C library's formatter, and once for all the lines of one second.
void appendFormattedDate(LoggerState& s, std::string& text) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const OVClock* clock = logClock.load();
  std::time_t now =
      std::chrono::system_clock::to_time_t((clock ? *clock : OVClock::system()).wallNow());
  if (now != s.datedSecond) {
    struct tm local {};
    localtime_r(&now, &local);
    long offsetMinutes = local.tm_gmtoff / 60;
    const char sign = offsetMinutes < 0 ? '-' : '+';
    offsetMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    std::string& date = s.dated;
    date.clear();
    date += days[local.tm_wday % 7];
    date += ' ';
    date += months[local.tm_mon % 12];
    date += ' ';
    appendNumber(date, local.tm_mday, 1);
    date += ' ';
    appendNumber(date, local.tm_hour, 1);
    date += ':';
    appendNumber(date, local.tm_min, 2);
    date += ':';
    appendNumber(date, local.tm_sec, 2);
    date += ' ';
    date += sign;
    appendNumber(date, offsetMinutes / 60, 2);
    appendNumber(date, offsetMinutes % 60, 2);
    s.datedSecond = now;
  }
  text += s.dated;
}

void initFilenames(LoggerState& s, int count) {
  s.fileNames.clear();
  const std::filesystem::path& folder = logFolder(s);
  if (folder.empty()) return;
  std::string base(kOVLogFile.name);
  if (s.programName != "Tidewell") {
    std::string lower = s.programName;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    base += "_" + lower;
  }
  if (s.userName == "root") base += "_root";
  // The names differ only after the base, so the folder is joined to it once, as text: the
  // names are kept and opened as text.
  std::string prefix = folder.native();
  if (prefix.back() != '/') prefix += '/';
  prefix += base;
  s.fileNames.push_back(prefix + std::string(kOVLogFile.after));
  for (int i = 1; i < count; ++i) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%04d", i);
    s.fileNames.push_back(prefix + suffix + std::string(kOVLogFile.after));
  }
}

void openOutputFile(LoggerState& s) {
  if (s.fileNames.empty()) return;
  const std::string& path = s.fileNames[0];
  if (isOutsideAnyUser(path)) {
    ovu_consoleLog(
        ovu_format(
            "WARNING: OVLog openOutputFile: ignoring log file path which not related to any user: "
            "'%@'",
            path),
        OVConsolePriority::Warning);
    return;
  }
  s.descriptor.reset();
  // A link or a FIFO planted under the file's name is refused rather than written through.
  OVError error;
  s.descriptor = ovu_openFileForAppending(path, kOVPrivateFileMode, &error);
  // The folder may have gone with the file; without it no file could be opened again. It is
  // made only then: nearly always it is there. When it cannot be made, the open fails again and
  // says so.
  if (!s.descriptor && error.domain == kOVPOSIXErrorDomain && error.code == ENOENT) {
    (void)ovu_createDirectory(logFolder(s));
    error = OVError();
    s.descriptor = ovu_openFileForAppending(path, kOVPrivateFileMode, &error);
  }
  // A log file that was already there keeps its mode when opened; one that others could read is
  // closed to them before a line is written, or not written at all.
  if (s.descriptor && !ovu_setFileMode(s.descriptor.get(), kOVPrivateFileMode, &error)) {
    s.descriptor.reset();
  }
  if (!s.descriptor) {
    ovu_consoleLog("ERROR: OVLog: open log file failure: " + errorText(error),
                   OVConsolePriority::Error);
  }
}

void initLog(LoggerState& s) {
  s.descriptor.reset();
  s.fileNames.clear();
  const std::filesystem::path& folder = logFolder(s);
  if (folder.empty()) return;
  if (isOutsideAnyUser(folder.string())) {
    ovu_consoleLog(
        ovu_format(
            "WARNING: OVLog initLog: ignoring log file path which not related to any user: '%@'",
            folder),
        OVConsolePriority::Warning);
    return;
  }
  initFilenames(s, 1);
  openOutputFile(s);
}

void rollLogs(LoggerState& s) {
  if (s.fileNames.size() < static_cast<size_t>(OVLog::kFileCount)) {
    initFilenames(s, OVLog::kFileCount);
  }
  s.descriptor.reset();
  OVError error;
  const std::string& oldest = s.fileNames[OVLog::kFileCount - 1];
  if (!ovu_removeFile(oldest, &error) && error.code != ENOENT) {
    ovu_consoleLog(ovu_format("ERROR ROLLING LOG FILES.  Unable to delete old log %@: %@", oldest,
                              errorText(error)),
                   OVConsolePriority::Error);
  }
  for (int i = OVLog::kFileCount - 2; i >= 0; --i) {
    const std::string& from = s.fileNames[i];
    const std::string& to = s.fileNames[i + 1];
    // The older files of a set that has not rolled often enough yet are missing: nothing to say.
    if (!ovu_renameFile(from, to, &error) && error.code != ENOENT) {
      ovu_consoleLog(ovu_format("ERROR ROLLING LOG FILES.  Unable to move %@ to %@: %@", from, to,
                                errorText(error)),
                     OVConsolePriority::Error);
    }
  }
  openOutputFile(s);
}

// Without an open file (it could not be opened, or a roll stopped half-way), the set is rolled
// when the primary file is full, and a primary file is opened once its name is free.
void openWhenMissing(LoggerState& s) {
  OVError error;
  std::optional<OVFileStatus> primary = ovu_fileStatus(s.fileNames[0], &error);
  if (primary) {
    if (primary->size >= static_cast<uint64_t>(OVLog::kRollSize)) rollLogs(s);
  } else if (error.code == ENOENT) {
    openOutputFile(s);
  } else {
    ovu_consoleLog("ERROR ROLLING LOG FILES.  Couldn't find filesize of log file, got error: " +
                       errorText(error),
                   OVConsolePriority::Error);
  }
}

// Makes the open file the right one for the next line, at the cost of one look at the open file
// when nothing changed: a line written to a file no longer at the primary name would be lost with
// it. A file with no name left (deleted, or replaced by another under its name, or its folder
// gone) is reopened by the name. A file that reached the roll size rolls the set, unless it is no
// longer the primary file (another process of the program rolled the set): then the primary file
// is opened.
void prepareFileForLine(LoggerState& s) {
  // The older files' names wait for the first roll: most processes never roll.
  if (s.fileNames.empty()) initFilenames(s, 1);
  if (s.fileNames.empty()) return;
  if (!s.descriptor) {
    openWhenMissing(s);
    return;
  }
  std::optional<OVFileStatus> open = ovu_fileStatus(s.descriptor.get());
  if (open && open->links == 0) {
    openOutputFile(s);
    // The file now under the name may itself be full.
    open = s.descriptor ? ovu_fileStatus(s.descriptor.get()) : std::nullopt;
  }
  if (!open || open->size < static_cast<uint64_t>(OVLog::kRollSize)) return;
  OVError error;
  std::optional<OVFileStatus> primary = ovu_fileStatus(s.fileNames[0], &error);
  if (!primary && error.code != ENOENT) {
    ovu_consoleLog("ERROR ROLLING LOG FILES.  Couldn't find filesize of log file, got error: " +
                       errorText(error),
                   OVConsolePriority::Error);
    return;
  }
  if (primary && primary->device == open->device && primary->inode == open->inode) {
    rollLogs(s);
  } else {
    openOutputFile(s);
  }
}

// Writes the line whole, from its parts: a short write goes on with the rest rather than
// dropping it.
void writeLine(LoggerState& s, std::initializer_list<std::string_view> parts) {
  if (ovu_writeAllParts(s.descriptor.get(), parts)) return;
  ovu_consoleLog("ERROR: OVLog: failure when trying to write to the log file: " +
                     std::string(std::strerror(errno)),
                 OVConsolePriority::Error);
}

void writeToFile(LoggerState& s, std::initializer_list<std::string_view> parts) {
  prepareFileForLine(s);
  writeLine(s, parts);
}

// "<date> [<process>,<thread>] <<level>>: ", what a line of the file has before its text.
std::string lineLead(LoggerState& s, const std::string& levelName) {
  std::string lead;
  lead.reserve(levelName.size() + 64);
  appendFormattedDate(s, lead);
  lead += " [";
  appendNumber(lead, ovu_processId(), 1);
  lead += ',';
  appendNumber(lead, ovu_threadNumber(), 1);
  lead += "] <";
  lead += levelName;
  lead += ">: ";
  return lead;
}

// "<date> [<process>,<thread>] <<level>>: <text>"
std::string fileLine(LoggerState& s, const std::string& levelName, std::string_view text) {
  std::string line = lineLead(s, levelName);
  line.reserve(line.size() + text.size() + 1);
  line += text;
  line += '\n';
  return line;
}

void keepEarlyLine(LoggerState& s, std::string line) {
  if (s.earlyBytes + line.size() > kEarlyLinesLimit) {
    ++s.earlyLinesDropped;
    return;
  }
  s.earlyBytes += line.size();
  s.earlyLines.push_back(std::move(line));
}

// The first configuration ends the wait of the early lines: they go to the new log file, or
// nowhere when there is none (they are on the console already).
void writeEarlyLines(LoggerState& s) {
  if (s.configured) return;
  s.configured = true;
  std::vector<std::string> lines = std::move(s.earlyLines);
  size_t dropped = s.earlyLinesDropped;
  s.earlyLines.clear();
  s.earlyBytes = 0;
  s.earlyLinesDropped = 0;
  if (logFolder(s).empty()) return;
  try {
    for (const std::string& line : lines) writeToFile(s, {line});
    if (dropped > 0) {
      writeToFile(s, {fileLine(s, OVLog::levelName(OVLogLevelWarning),
                               ovu_format("%@ lines logged before the log file was opened are "
                                          "only on the console",
                                          dropped))});
    }
  } catch (const std::exception& exception) {
    ovu_consoleLog(
        std::string("ERROR LOGGING: Caught exception when trying to write to log file: ") +
            exception.what(),
        OVConsolePriority::Error);
  }
}

// Detail and everything above it count as debugging output for the journal.
OVConsolePriority consolePriority(unsigned level) {
  switch (level) {
    case OVLogLevelError:
      return OVConsolePriority::Error;
    case OVLogLevelWarning:
      return OVConsolePriority::Warning;
    case OVLogLevelInfo:
      return OVConsolePriority::Info;
    default:
      return OVConsolePriority::Debug;
  }
}

}  // namespace

std::string OVLog::levelName(unsigned level) {
  if (level < std::size(kLevelNames)) return kLevelNames[level];
  return std::to_string(level);
}

std::string ovu_describe(const OVLogArgument& argument) {
  if (!argument.cut || argument.text.size() <= kOVLogArgumentMostBytes) {
    return ovu_escapeControlCharacters(argument.text);
  }
  size_t kept = kOVLogArgumentMostBytes;
  while (kept > 0 && (static_cast<unsigned char>(argument.text[kept]) & 0xc0) == 0x80) --kept;
  return ovu_escapeControlCharacters(std::string_view(argument.text).substr(0, kept)) + "... (" +
         std::to_string(argument.text.size()) + " bytes)";
}

void OVLog::pvtLog(unsigned level, std::string_view text) {
  if (auto write = forwardedWrite.load()) {
    write(level, text);
    return;
  }
  std::string name = levelName(level);
  // Line breaks and tabs are the message's own layout; any other control character would reach
  // a terminal as an escape sequence or hide what follows it. A text without them (a message's
  // dump may be megabytes) is not copied.
  std::string escaped;
  if (ovu_needsEscapes(text, OVLineBreaks::Keep)) {
    escaped = ovu_escapeControlCharacters(text, OVLineBreaks::Keep);
  }
  const std::string_view printable = escaped.empty() ? text : std::string_view(escaped);
  // The dumps of whole messages would flood the journal, a line an entry; the log file has them.
  if (level <= consoleThreshold.load(std::memory_order_relaxed) &&
      (level < OVLogLevelProtocol || !ovu_consoleIsJournal())) {
    ovu_consoleLog(name + ": ", printable, consolePriority(level));
  }

  LoggerState& s = state();
  std::lock_guard lock(s.lock);
  try {
    if (!s.configured) {
      keepEarlyLine(s, fileLine(s, name, printable));
      return;
    }
    if (logFolder(s).empty()) return;
    // A message's dump (megabytes) is written from where it lies, not copied into the line.
    writeToFile(s, {lineLead(s, name), printable, "\n"});
  } catch (const std::exception& exception) {
    ovu_consoleLog(
        std::string("ERROR LOGGING: Caught exception when trying to write to log file: ") +
            exception.what(),
        OVConsolePriority::Error);
  }
}

void OVLog::setClock(const OVClock* clock) { logClock.store(clock); }

void OVLog::setLogLevel(unsigned level) { currentLevel.store(level, std::memory_order_relaxed); }

void OVLog::setConsoleLevel(unsigned level) {
  consoleThreshold.store(level, std::memory_order_relaxed);
}

unsigned OVLog::consoleLevel() { return consoleThreshold.load(std::memory_order_relaxed); }

unsigned OVLog::logLevel() {
  if (auto level = forwardedLevel.load()) return level();
  return currentLevel.load(std::memory_order_relaxed);
}

OVLogForwarding OVLog::forwarding() { return {&OVLog::pvtLog, &OVLog::logLevel}; }

void OVLog::forwardTo(const OVLogForwarding& target) {
  // Forwarding to itself would call itself without end.
  if (target.write == &OVLog::pvtLog) return;
  const bool complete = target.write && target.level;
  forwardedWrite.store(nullptr);
  forwardedLevel.store(complete ? target.level : nullptr);
  forwardedWrite.store(complete ? target.write : nullptr);
}

bool OVLog::shouldLog(unsigned level) { return logLevel() >= level; }

void OVLog::configure(const std::filesystem::path& folder, const std::string& programName,
                      const std::string& userName) {
  LoggerState& s = state();
  std::lock_guard lock(s.lock);
  s.folderOverride.reset();
  s.dataFolder = folder;
  s.programName = programName;
  s.userName = userName;
  initLog(s);
  writeEarlyLines(s);
}

std::filesystem::path OVLog::applicationDataDirectory() {
  LoggerState& s = state();
  std::lock_guard lock(s.lock);
  return logFolder(s);
}

void OVLog::setLogDirectory(const std::string& path) {
  LoggerState& s = state();
  std::lock_guard lock(s.lock);
  s.folderOverride = std::filesystem::path(path);
  initLog(s);
  writeEarlyLines(s);
}

std::string OVLog::primaryLogFileName() {
  LoggerState& s = state();
  std::lock_guard lock(s.lock);
  return s.fileNames.empty() ? std::string() : s.fileNames[0];
}

std::vector<std::string> OVLog::logFileNames() {
  LoggerState& s = state();
  std::lock_guard lock(s.lock);
  if (s.fileNames.size() < static_cast<size_t>(kFileCount)) initFilenames(s, kFileCount);
  return s.fileNames;
}

void OVLog::flushLogs() {
  LoggerState& s = state();
  std::lock_guard lock(s.lock);
  s.descriptor.reset();
  if (s.fileNames.size() < static_cast<size_t>(kFileCount)) initFilenames(s, kFileCount);
  for (const std::string& path : s.fileNames) {
    ovu_consoleLog("remove file: " + path);
    // A file that stays is reopened below and written after what it holds.
    (void)ovu_removeFile(path);
  }
  openOutputFile(s);
}
