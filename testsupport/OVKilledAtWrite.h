#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Runs a program, all its threads traced (ptrace), and kills it with SIGKILL at a chosen moment
// between two of its writes: so a test can stop a launch between any two steps that reach the
// disk, as a crash or a kill -9 would, and see what the next launch makes of it.
//
// The moments counted are the two sides of each call that makes a change durable or visible:
// a rename (a file written whole), an fsync or fdatasync (a journal line, a staged copy) and an
// unlink. Moment 1 is just before the first such call, moment 2 just after it, and so on; a
// write() between them is in the page cache, which a kill leaves to the next reader, as it is.
struct OVKilledAtWrite {
  struct Result {
    // 128 + the signal number when a signal ended it; -1 when it was not seen to end.
    int exitStatus = -1;
    bool timedOut = false;
    // The moments the program passed, up to the kill.
    size_t moments = 0;
    // Each call between two moments, in order: its name and the file it made durable or
    // visible (a rename's target), so a test can see that the files it cares for are among them.
    std::vector<std::string> calls;
    // The moment it was killed at, or nothing when it ran to its end.
    std::optional<size_t> killedAt;
  };

  // Runs `arguments` with exactly `environment`, its output appended to `outputFile`; kills it
  // at moment `killAt` (never, without it) or once `limit` has passed. Throws
  // std::runtime_error when it cannot be started or traced.
  static Result run(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment,
                    const std::filesystem::path& outputFile, std::optional<size_t> killAt,
                    std::chrono::milliseconds limit);
};
