/*
 * Sends console lines to a replaceable sink or to standard error, with priority prefixes when that
 * is the journal's stream. One mutex covers both the choice of sink and the output, so lines leave
 * one at a time and the sink is not swapped during a call. Joining two parts is put off until a
 * sink or the journal needs the whole line.
 */
#include "foundation/platform/OVConsole.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>

#include "foundation/platform/OVFileSystem.h"

namespace {

struct Console {
  std::mutex mutex;
  OVConsoleSink sink;
};

// Never destroyed, so that threads still logging during exit find it intact.
Console& console() {
  static Console* instance = new Console;
  return *instance;
}

// A console that cannot be written to has nowhere to report that either.
void writeToStandardError(std::string_view lead, std::string_view text) {
  // One write for the line and its end, so that lines of other threads never come between.
  ovu_writeAllParts(STDERR_FILENO, {lead, text, "\n"});
}

// Accepts a number only if it fills the text: "12" passes, while "12x", an empty text and a value
// too large for the type fail.
template <class Number>
bool parseWhole(std::string_view text, Number* value) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && stop == end && !text.empty();
}

}  // namespace

void ovu_consoleLog(std::string_view line, OVConsolePriority priority) {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  if (c.sink) {
    // Runs with the mutex held, so a sink must not log to the console or replace the sink itself:
    // it would deadlock.
    c.sink(line);
  } else if (ovu_consoleIsJournal()) {
    writeToStandardError({}, ovu_journalText(line, priority));
  } else {
    writeToStandardError({}, line);
  }
}

void ovu_consoleLog(std::string_view lead, std::string_view text, OVConsolePriority priority) {
  {
    Console& c = console();
    std::lock_guard lock(c.mutex);
    if (!c.sink && !ovu_consoleIsJournal()) {
      writeToStandardError(lead, text);
      return;
    }
  }
  // The lock has been released by here, because the call below takes the same mutex and chooses
  // the destination again.
  std::string line;
  line.reserve(lead.size() + text.size());
  line += lead;
  line += text;
  ovu_consoleLog(line, priority);
}

bool ovu_consoleIsJournal() {
  static const bool journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    return stream != nullptr && ovu_isJournalStream(stream, STDERR_FILENO);
  }();
  return journal;
}

// For "8:1234" the descriptor must be on device 8 with inode 1234.
bool ovu_isJournalStream(std::string_view journalStream, int fd) {
  const size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  dev_t device = 0;
  ino_t inode = 0;
  if (!parseWhole(journalStream.substr(0, colon), &device) ||
      !parseWhole(journalStream.substr(colon + 1), &inode)) {
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return status.st_dev == device && status.st_ino == inode;
}

std::string ovu_journalText(std::string_view text, OVConsolePriority priority) {
  const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
  std::string journal;
  journal.reserve(text.size() + prefix.size());
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    journal += prefix;
    // Keeps the newline with its line. At priority 3, "a\nb" becomes "<3>a\n<3>b", "a\n" gets no
    // second prefix, and an empty text gives "<3>".
    journal += text.substr(start, end == std::string_view::npos ? end : end - start + 1);
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (start == text.size()) break;
  }
  return journal;
}

void ovu_setConsoleSink(OVConsoleSink sink) {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  c.sink = std::move(sink);
}
