#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVError.h"

// Runs external programs from an argument vector, never through a shell, so that no argument
// is ever interpreted as anything but itself.

// How long a program may run when its caller names no other limit.
inline constexpr std::chrono::milliseconds kOVDefaultProcessTimeout = std::chrono::minutes(5);

struct OVProcessRequest {
  // The program and its arguments. A program name without "/" is looked up in PATH.
  std::vector<std::string> arguments;
  // Written to the program's standard input, which is then closed. Without it the program
  // reads from /dev/null.
  std::optional<std::string> standardInput;
  // The program's working folder; empty keeps the caller's.
  std::filesystem::path workingDirectory;
  // The program is killed when it is still running after this long.
  std::chrono::milliseconds timeout = kOVDefaultProcessTimeout;
};

struct OVProcessResult {
  // False when the program could not be started (missing, not executable, bad folder).
  bool launched = false;
  // The exit status; 128 + the signal number when a signal ended the program.
  int exitStatus = 0;
  bool terminatedBySignal = false;
  // True when the program was killed for running past the request's time-out.
  bool timedOut = false;
  std::string standardOutput;
  std::string standardError;
};

// Starts the program, feeds it the input, collects both outputs while it runs (so a program
// writing more than a pipe holds never stalls) and returns once it has exited: output that a
// program it started in the background still holds open is not waited for. The program gets
// standard input, output and error and no other descriptor of the caller. A program that stops
// reading its input early is not an error: the rest of the input is dropped and no SIGPIPE
// reaches the caller. When the program cannot be started, `launched` is false and *error says
// why; when it was killed at the time-out, `timedOut` is true and *error says so.
OVProcessResult ovu_runProcess(const OVProcessRequest& request, OVError* error = nullptr);

// Marks every open descriptor above standard error close-on-exec, as every descriptor of the
// client is meant to be. For the descriptors a library makes for itself without the flag, and
// without a hook to set it (libcurl's wake-up socket pairs): called where it has just made them,
// so that a program that whatever else starts (a toolkit, a library) inherits none of them.
void ovu_closeDescriptorsOnExec();
