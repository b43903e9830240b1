#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVError.h"

// Runs external programs from an argument vector, never through a shell, so that no argument
// is ever interpreted as anything but itself.

struct OVProcessRequest {
  // The program and its arguments. A program name without "/" is looked up in PATH.
  std::vector<std::string> arguments;
  // Written to the program's standard input, which is then closed. Without it the program
  // reads from /dev/null.
  std::optional<std::string> standardInput;
  // The program's working folder; empty keeps the caller's.
  std::filesystem::path workingDirectory;
};

struct OVProcessResult {
  // False when the program could not be started (missing, not executable, bad folder).
  bool launched = false;
  // The exit status; 128 + the signal number when a signal ended the program.
  int exitStatus = 0;
  bool terminatedBySignal = false;
  std::string standardOutput;
  std::string standardError;
};

// Starts the program, feeds it the input, collects both outputs in full while it runs (so a
// program writing more than a pipe holds never stalls) and waits for it to exit. A program
// that stops reading its input early is not an error: the rest of the input is dropped and
// no SIGPIPE reaches the caller. When the program cannot be started, `launched` is false and
// *error says why.
OVProcessResult ovu_runProcess(const OVProcessRequest& request, OVError* error = nullptr);
