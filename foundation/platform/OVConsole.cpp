#include "foundation/platform/OVConsole.h"

#include <unistd.h>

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
void writeToStandardError(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  ovu_writeAll(STDERR_FILENO, bytes);
}

}  // namespace

void ovu_consoleLog(std::string_view line) {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  if (c.sink) {
    c.sink(line);
  } else {
    writeToStandardError(line);
  }
}

void ovu_setConsoleSink(OVConsoleSink sink) {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  c.sink = std::move(sink);
}
