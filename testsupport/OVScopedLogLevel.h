#pragma once

#include "foundation/log/OVLog.h"

// Sets the process's log level while it lives and puts the earlier one back when it ends, with
// the console's level (which a start of Tidewell sets), so a test that needs a level does not
// leave it to the next test.
class OVScopedLogLevel {
 public:
  explicit OVScopedLogLevel(unsigned level)
      : previous_(OVLog::logLevel()), previousConsole_(OVLog::consoleLevel()) {
    OVLog::setLogLevel(level);
  }
  OVScopedLogLevel(const OVScopedLogLevel&) = delete;
  OVScopedLogLevel& operator=(const OVScopedLogLevel&) = delete;
  ~OVScopedLogLevel() {
    OVLog::setLogLevel(previous_);
    OVLog::setConsoleLevel(previousConsole_);
  }

  // Changes the level for the rest of the guard's life.
  void set(unsigned level) { OVLog::setLogLevel(level); }

 private:
  unsigned previous_;
  unsigned previousConsole_;
};
