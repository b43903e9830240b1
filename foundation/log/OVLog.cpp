#include "foundation/log/OVLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>

#include "foundation/base/OVClock.h"
#include "foundation/platform/OVConsole.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/platform/OVProcessInfo.h"

namespace {

constexpr const char* kLevelNames[] = {"Error", "Warning",  "Info",  "Detail",
                                       "Debug", "Protocol", "Packet"};

// The level is read on every call from any thread, without the logger lock.
std::atomic<unsigned> currentLevel{OVLog::kInitialLevel};

struct LoggerState {
  std::recursive_mutex lock;
  std::optional<std::filesystem::path> folderOverride;
  std::filesystem::path dataFolder;
  std::string programName;
  std::string userName;
  std::vector<std::string> fileNames;
  int descriptor = -1;
};

// Never destroyed, so that threads still logging during exit find it intact.
LoggerState& state() {
  static LoggerState* instance = new LoggerState;
  return *instance;
}

std::string errorText(int errnum) { return std::strerror(errnum); }

bool isOutsideAnyUser(const std::string& path) { return path.rfind("/var/", 0) == 0; }

std::filesystem::path logFolder(const LoggerState& s) {
  return s.folderOverride ? *s.folderOverride : s.dataFolder;
}

// Null for the system's clock, so that it needs no dynamic initialisation.
std::atomic<const OVClock*> logClock{nullptr};

// "EEE MMM d H:mm:ss Z" in the C locale and the local time zone: "Tue Mar 5 9:07:03 +0100".
std::string formattedDate() {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const OVClock* clock = logClock.load();
  std::time_t now =
      std::chrono::system_clock::to_time_t((clock ? *clock : OVClock::system()).wallNow());
  struct tm local {};
  localtime_r(&now, &local);
  long offsetMinutes = local.tm_gmtoff / 60;
  char sign = offsetMinutes < 0 ? '-' : '+';
  offsetMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %d %d:%02d:%02d %c%02ld%02ld", days[local.tm_wday % 7],
                months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                sign, offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

void initFilenames(LoggerState& s, int count) {
  s.fileNames.clear();
  std::filesystem::path folder = logFolder(s);
  if (folder.empty()) return;
  std::string base = "ovlog";
  if (s.programName != "Tidewell") {
    std::string lower = s.programName;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    base += "_" + lower;
  }
  if (s.userName == "root") base += "_root";
  s.fileNames.push_back((folder / (base + ".txt")).string());
  for (int i = 1; i < count; ++i) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%04d", i);
    s.fileNames.push_back((folder / (base + suffix + ".txt")).string());
  }
}

void closeDescriptor(LoggerState& s) {
  if (s.descriptor >= 0) ::close(s.descriptor);
  s.descriptor = -1;
}

void openOutputFile(LoggerState& s) {
  if (s.fileNames.empty()) return;
  const std::string& path = s.fileNames[0];
  if (isOutsideAnyUser(path)) {
    ovu_consoleLog(ovu_format(
        "WARNING: OVLog openOutputFile: ignoring log file path which not related to any user: "
        "'%@'",
        path));
    return;
  }
  // The folder may have gone with the file; without it no file could be opened again.
  ovu_createDirectory(logFolder(s));
  closeDescriptor(s);
  s.descriptor =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kOVPrivateFileMode);
  if (s.descriptor < 0) {
    ovu_consoleLog("ERROR: OVLog: open log file failure: " + errorText(errno));
    return;
  }
  // A file left by an earlier version may be readable by others; log lines can name secrets.
  ::fchmod(s.descriptor, kOVPrivateFileMode);
}

void initLog(LoggerState& s) {
  closeDescriptor(s);
  s.fileNames.clear();
  std::filesystem::path folder = logFolder(s);
  if (folder.empty()) return;
  if (isOutsideAnyUser(folder.string())) {
    ovu_consoleLog(ovu_format(
        "WARNING: OVLog initLog: ignoring log file path which not related to any user: '%@'",
        folder));
    return;
  }
  initFilenames(s, 1);
  openOutputFile(s);
}

// Rolls the set when the primary file has reached the roll size and opens a new primary file
// when it is missing. Gives the primary file's status when the file was there and stays the
// primary one, for the check that follows.
std::optional<struct stat> rollLogs(LoggerState& s) {
  if (s.fileNames.size() < static_cast<size_t>(OVLog::kFileCount)) {
    initFilenames(s, OVLog::kFileCount);
  }
  if (s.fileNames.empty()) return std::nullopt;
  struct stat status {};
  if (::stat(s.fileNames[0].c_str(), &status) != 0) {
    if (errno == ENOENT) {
      openOutputFile(s);
    } else {
      ovu_consoleLog("ERROR ROLLING LOG FILES.  Couldn't find filesize of log file, got error: " +
                     errorText(errno));
    }
    return std::nullopt;
  }
  if (status.st_size < OVLog::kRollSize) return status;

  closeDescriptor(s);
  const std::string& oldest = s.fileNames[OVLog::kFileCount - 1];
  if (::access(oldest.c_str(), F_OK) == 0 && ::unlink(oldest.c_str()) != 0) {
    ovu_consoleLog(ovu_format("ERROR ROLLING LOG FILES.  Unable to delete old log %@: %@", oldest,
                              errorText(errno)));
  }
  for (int i = OVLog::kFileCount - 2; i >= 0; --i) {
    const std::string& from = s.fileNames[i];
    const std::string& to = s.fileNames[i + 1];
    if (::rename(from.c_str(), to.c_str()) != 0) {
      ovu_consoleLog(ovu_format("ERROR ROLLING LOG FILES.  Unable to move %@ to %@: %@", from, to,
                                errorText(errno)));
    }
  }
  openOutputFile(s);
  return std::nullopt;
}

// The open file no longer being the one at the primary path (deleted, or replaced by another
// file under its name) means every further line would be lost: reopen the path.
void reopenWhenDetached(LoggerState& s, const std::optional<struct stat>& primary) {
  if (s.descriptor < 0) return;
  struct stat open {};
  if (::fstat(s.descriptor, &open) != 0) return;
  bool replaced = primary && (primary->st_dev != open.st_dev || primary->st_ino != open.st_ino);
  if (open.st_nlink > 0 && !replaced) return;
  openOutputFile(s);
}

void writeLine(LoggerState& s, const std::string& line) {
  ssize_t written;
  do {
    written = ::write(s.descriptor, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    ovu_consoleLog("ERROR: OVLog: failure when trying to write to the log file: " +
                   errorText(errno));
  }
}

}  // namespace

std::string OVLog::levelName(unsigned level) {
  if (level < std::size(kLevelNames)) return kLevelNames[level];
  return std::to_string(level);
}

void OVLog::pvtLog(unsigned level, std::string_view text) {
  std::string name = levelName(level);
  ovu_consoleLog(name + ": " + std::string(text));

  LoggerState& s = state();
  std::lock_guard lock(s.lock);
  if (logFolder(s).empty()) return;
  try {
    std::string line = ovu_format("%@ [%@,%@] <%@>: %@\n", formattedDate(), ovu_processId(),
                                  ovu_threadNumber(), name, text);
    std::optional<struct stat> primary = rollLogs(s);
    reopenWhenDetached(s, primary);
    writeLine(s, line);
  } catch (const std::exception& exception) {
    ovu_consoleLog(
        std::string("ERROR LOGGING: Caught exception when trying to write to log file: ") +
        exception.what());
  }
}

void OVLog::setClock(const OVClock* clock) { logClock.store(clock); }

void OVLog::setLogLevel(unsigned level) { currentLevel.store(level, std::memory_order_relaxed); }

unsigned OVLog::logLevel() { return currentLevel.load(std::memory_order_relaxed); }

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
}

std::string OVLog::primaryLogFileName() {
  LoggerState& s = state();
  std::lock_guard lock(s.lock);
  return s.fileNames.empty() ? std::string() : s.fileNames[0];
}

std::vector<std::string> OVLog::logFileNames() {
  LoggerState& s = state();
  std::lock_guard lock(s.lock);
  return s.fileNames;
}

void OVLog::flushLogs() {
  LoggerState& s = state();
  std::lock_guard lock(s.lock);
  closeDescriptor(s);
  if (s.fileNames.size() < static_cast<size_t>(kFileCount)) initFilenames(s, kFileCount);
  for (const std::string& path : s.fileNames) {
    ovu_consoleLog("remove file: " + path);
    ::unlink(path.c_str());
  }
  openOutputFile(s);
}
