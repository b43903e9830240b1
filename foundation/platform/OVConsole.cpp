#include "foundation/platform/OVConsole.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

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

void writeToStandardError(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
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
