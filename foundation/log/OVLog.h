#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/base/OVEscape.h"
#include "foundation/base/OVFormat.h"

class OVClock;

// The most bytes of one argument a line that may reach the journal shows: a text from the server
// or a file (a package name may be 64 KiB) must not make a line of its own size.
inline constexpr size_t kOVLogArgumentMostBytes = 1024;

// One argument of a log message, described and with its control characters escaped; when `cut`,
// a text past kOVLogArgumentMostBytes is cut there (never inside a UTF-8 sequence) and followed by
// "... (<length> bytes)".
struct OVLogArgument {
  std::string text;
  bool cut = false;
};

std::string ovu_describe(const OVLogArgument& argument);

// A log format is a format of ovu_format, its placeholders counted when compiling the same way.
using OVLogUncheckedFormat = OVUncheckedFormat;
template <class... Args>
using OVLogFormat = OVFormat<Args...>;

// Levels callers pass to OVLog::log; a message is written when the current level is at least
// its level.
enum OVLogLevel : unsigned {
  OVLogLevelError = 0,
  OVLogLevelWarning = 1,
  OVLogLevelInfo = 2,
  OVLogLevelDetail = 3,
  OVLogLevelDebug = 4,
  OVLogLevelProtocol = 5,
  OVLogLevelPacket = 6,
};

// The entry points of one copy of the logger. A module loaded at run time that carries a copy of
// its own (linked in, its symbols hidden) is handed the program's and forwards to them, so that
// the process keeps one logger: one level, one log file, one lock.
struct OVLogForwarding {
  void (*write)(unsigned level, std::string_view text) = nullptr;
  unsigned (*level)() = nullptr;
};

// The one logger of both programs; all of its state is process-wide. Every message that passes
// the level goes to the console and, under one recursive lock, to a rolling set of four files
// in the log folder: the primary file and three older ones, rolled when the primary reaches
// 256 KiB. Logging never fails its caller: problems are written to the console.
//
// Until configure() names the log folder, messages go to the console only.
class OVLog {
 public:
  static constexpr unsigned kInitialLevel = OVLogLevelInfo;
  static constexpr long long kRollSize = 256 * 1024;
  static constexpr int kFileCount = 4;

  // Formats and writes the message when the current level is at least `level`; below it the
  // arguments are not even formatted. "%@" placeholders take the arguments in order, as many
  // placeholders as arguments (checked when compiling, see OVFormatString). Arguments often
  // quote the server or a file, so their control characters are written as escapes: a name
  // holding a line break cannot add a line that reads like an entry of its own. The format's
  // own line breaks stay.
  template <class... Args>
  static void log(unsigned level, OVLogFormat<Args...> format, const Args&... args) {
    if (!shouldLog(level)) return;
    // The message dumps (Protocol and Packet) go to the log file only, and whole.
    pvtLog(level, ovu_format(OVUncheckedFormat{format.text()},
                             OVLogArgument{ovu_describe(args), level < OVLogLevelProtocol}...));
  }

  // Writes `text` at `level` without testing the threshold.
  static void pvtLog(unsigned level, std::string_view text);

  static void setLogLevel(unsigned level);
  static unsigned logLevel();
  static bool shouldLog(unsigned level);

  // The most verbose level whose lines also reach the console; lines past it go to the log files
  // only. Until set, every line that passes the log level does.
  static void setConsoleLevel(unsigned level);
  static unsigned consoleLevel();

  // Starts over with the log folder (the application data folder) and the program and user
  // names that name the files, dropping any earlier setLogDirectory(), and opens the primary log
  // file there. An empty folder leaves the logger writing to the console only. The programs call
  // ovu_configureLog(settings), which finds the folder.
  static void configure(const std::filesystem::path& folder, const std::string& programName,
                        const std::string& userName);

  // The log folder: the override when set, else the application data folder.
  static std::filesystem::path applicationDataDirectory();
  // Logs into `path` from now on.
  static void setLogDirectory(const std::string& path);

  // The primary log file's path; empty before configure().
  static std::string primaryLogFileName();
  // Paths of the primary file and the older ones, newest first.
  static std::vector<std::string> logFileNames();
  // Deletes all four log files and starts a new primary file.
  static void flushLogs();

  // The clock of the time stamps of the log files' lines; null means the system's.
  static void setClock(const OVClock* clock);

  // This copy's entry points, for the copy of a loaded module to forward to.
  static OVLogForwarding forwarding();
  // Sends every line of this copy to `target` from now on, at `target`'s level; this copy's own
  // folder, files and level are no longer used. An empty target makes this copy write itself
  // again; a target that is this very copy (a module built without a hidden copy of its own)
  // changes nothing.
  static void forwardTo(const OVLogForwarding& target);

  // The name printed for `level`: "Error" ... "Packet"; the number for any other value.
  static std::string levelName(unsigned level);
};
