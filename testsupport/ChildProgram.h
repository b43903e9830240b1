#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// Runs a built program as the system would, for the program tests and the demo: in an
// environment of its own (no variable of the caller leaks in), with standard input from
// /dev/null and both outputs appended to one file. The child dies with the thread that started
// it, so no program outlives a test or a demo that ends on any path, a signal included.
// The argv or envp form of `texts`: pointers into them, then a null pointer.
std::vector<char*> ovTestPointersOf(const std::vector<std::string>& texts);
// In a child just forked by `parent`, before its exec: it dies with the parent (or at once, when
// the parent is gone already), unblocks every signal and takes `input` and `output` as its
// standard input, output and error. Only async-signal-safe calls.
void ovTestPrepareChild(pid_t parent, int input, int output);

class ChildProgram {
 public:
  struct Result {
    int exitStatus = -1;  // 128 + the signal number when a signal ended it
    bool timedOut = false;
    std::chrono::milliseconds elapsed{0};
    // The processor time it took (user and system), which a busy machine does not stretch as it
    // does the time on the clock; 0 when it was killed for taking too long.
    std::chrono::milliseconds processorTime{0};
    // The most memory the program held at once (resident set, KiB); 0 when it was killed for
    // taking too long.
    long peakMemoryKiB = 0;
  };

  // Starts `arguments` with exactly `environment` ("NAME=value" entries). Throws
  // std::runtime_error when the program cannot be started.
  ChildProgram(const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment,
               const std::filesystem::path& outputFile);
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  // Kills the program when it still runs.
  ~ChildProgram();

  pid_t pid() const { return pid_; }

  // Waits for the program to exit, at most `limit`; past it the program is killed and the result
  // says so.
  Result wait(std::chrono::milliseconds limit);

  // Starts, waits and answers the result in one call.
  static Result run(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment,
                    const std::filesystem::path& outputFile, std::chrono::milliseconds limit);

 private:
  void kill();

  pid_t pid_ = -1;
  int pidFd_ = -1;
  std::chrono::steady_clock::time_point started_;
};
