/*
 * Runs one program to its end and keeps the outcome for later reading. Paths, arguments and input
 * come from the constructor or the setters; main() checks that the file exists and then calls
 * runTask(), which copies them into a request, runs it and stores the result. One mutex guards the
 * fields, though it is not held during the run itself.
 */
#include "foundation/jobs/OVTaskLauncher.h"

#include <system_error>

#include "foundation/base/OVEscape.h"
#include "foundation/base/OVFormat.h"
#include "foundation/platform/OVConsole.h"
#include "foundation/platform/OVProcess.h"

std::shared_ptr<OVTaskLauncher> OVTaskLauncher::launcherWithPath(std::filesystem::path launchPath) {
  return std::make_shared<OVTaskLauncher>(std::move(launchPath));
}

OVTaskLauncher::OVTaskLauncher(std::filesystem::path launchPath,
                               std::optional<std::vector<std::string>> arguments,
                               std::optional<std::string> standardInput)
    : launchPath_(std::move(launchPath)),
      arguments_(std::move(arguments)),
      standardInput_(std::move(standardInput)) {}

void OVTaskLauncher::main() {
  // launchPath() takes the lock itself and std::mutex is not recursive, so main() must not hold it
  // here, nor when it calls runTask().
  std::filesystem::path program = launchPath();
  std::error_code ignored;
  // Checking first gives a missing file its own console line; runTask() writes none when a launch
  // fails and only sets the status.
  if (program.empty() || !std::filesystem::exists(program, ignored)) {
    ovu_consoleLog(ovu_format("ERROR: File not found: %@", program));
    std::lock_guard lock(mutex_);
    terminationStatus_ = kLaunchFailureStatus;
    return;
  }
  runTask();
}

void OVTaskLauncher::runTask() {
  OVProcessRequest request;
  {
    std::lock_guard lock(mutex_);
    // A bare name would be looked up in PATH; the launcher runs the file it was given.
    std::string program = launchPath_.string();
    // "tool" becomes "./tool", while "bin/tool" and "/usr/bin/tool" stay as they are.
    if (program.find('/') == std::string::npos) program = "./" + program;
    request.arguments.push_back(std::move(program));
    if (arguments_) {
      request.arguments.insert(request.arguments.end(), arguments_->begin(), arguments_->end());
    }
    request.standardInput = standardInput_;
    if (currentDirectoryPath_) request.workingDirectory = *currentDirectoryPath_;
  }

  // Called without the lock, so other threads can use the getters and setters while the program
  // runs. What they set meanwhile applies to the next run.
  OVProcessResult result = ovu_runProcess(request);
  std::string failureText;
  {
    std::lock_guard lock(mutex_);
    if (!result.launched) {
      terminationStatus_ = kLaunchFailureStatus;
      return;
    }
    terminationStatus_ = result.exitStatus;
    // A run stores one text at most: the output for status 0, the error text for another status.
    // The status tells which one to read.
    if (result.exitStatus == 0) {
      standardOutput_ = std::move(result.standardOutput);
      return;
    }
    standardError_ = std::move(result.standardError);
    // Copied under the lock, so that the slower console write below can do without it.
    failureText = standardError_;
  }
  // The text comes from another program, so its control characters are escaped before they reach
  // the console; its line breaks are kept.
  ovu_consoleLog(failureText.empty()
                     ? std::string("ERROR: Task failed...")
                     : ovu_format("ERROR: Task failed with error:\n%@",
                                  ovu_escapeControlCharacters(failureText, OVLineBreaks::Keep)));
}

// The getters return copies made under the lock; a reference would let a caller read a field while
// a setter changes it.
std::filesystem::path OVTaskLauncher::launchPath() const {
  std::lock_guard lock(mutex_);
  return launchPath_;
}

void OVTaskLauncher::setLaunchPath(std::filesystem::path launchPath) {
  std::lock_guard lock(mutex_);
  launchPath_ = std::move(launchPath);
}

std::optional<std::vector<std::string>> OVTaskLauncher::arguments() const {
  std::lock_guard lock(mutex_);
  return arguments_;
}

// No value and an empty list have the same effect: the program runs without arguments.
void OVTaskLauncher::setArguments(std::optional<std::vector<std::string>> arguments) {
  std::lock_guard lock(mutex_);
  arguments_ = std::move(arguments);
}

std::optional<std::filesystem::path> OVTaskLauncher::currentDirectoryPath() const {
  std::lock_guard lock(mutex_);
  return currentDirectoryPath_;
}

void OVTaskLauncher::setCurrentDirectoryPath(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  currentDirectoryPath_ = std::move(folder);
}

std::optional<std::string> OVTaskLauncher::standardInput() const {
  std::lock_guard lock(mutex_);
  return standardInput_;
}

void OVTaskLauncher::setStandardInput(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  standardInput_ = std::move(text);
}

std::string OVTaskLauncher::standardOutput() const {
  std::lock_guard lock(mutex_);
  return standardOutput_;
}

std::string OVTaskLauncher::standardError() const {
  std::lock_guard lock(mutex_);
  return standardError_;
}

int32_t OVTaskLauncher::terminationStatus() const {
  std::lock_guard lock(mutex_);
  return terminationStatus_;
}
