#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Runs one external program as a unit of work: feeds it an optional text on standard input and
// keeps its output text and exit status. main() blocks its thread until the program exits; run
// it directly or submit it to a queue, and read the results once it has finished. Console lines
// go to the system console only, never to the log files.
class OVTaskLauncher {
 public:
  // The status of a program that could not be started.
  static constexpr int32_t kLaunchFailureStatus = 70;

  static std::shared_ptr<OVTaskLauncher> launcherWithPath(std::filesystem::path launchPath);

  OVTaskLauncher(std::filesystem::path launchPath,
                 std::optional<std::vector<std::string>> arguments = std::nullopt,
                 std::optional<std::string> standardInput = std::nullopt);
  OVTaskLauncher(const OVTaskLauncher&) = delete;
  OVTaskLauncher& operator=(const OVTaskLauncher&) = delete;

  // Runs the program when the file exists; a missing program writes "ERROR: File not found"
  // to the console and counts as a launch failure.
  void main();
  // Runs the program and records its outcome.
  void runTask();

  std::filesystem::path launchPath() const;
  void setLaunchPath(std::filesystem::path launchPath);
  std::optional<std::vector<std::string>> arguments() const;
  void setArguments(std::optional<std::vector<std::string>> arguments);
  std::optional<std::filesystem::path> currentDirectoryPath() const;
  void setCurrentDirectoryPath(std::optional<std::filesystem::path> folder);
  std::optional<std::string> standardInput() const;
  void setStandardInput(std::optional<std::string> text);

  // Everything the program wrote to standard output, after a run with exit status 0.
  std::string standardOutput() const;
  // Everything the program wrote to standard error, after a run with another status.
  std::string standardError() const;
  // The exit status; kLaunchFailureStatus when the program could not be started; 0 before a
  // run.
  int32_t terminationStatus() const;

 private:
  mutable std::mutex mutex_;
  std::filesystem::path launchPath_;
  std::optional<std::vector<std::string>> arguments_;
  std::optional<std::filesystem::path> currentDirectoryPath_;
  std::optional<std::string> standardInput_;
  std::string standardOutput_;
  std::string standardError_;
  int32_t terminationStatus_ = 0;
};
