/*
 * Runs small shell commands and other programs through the task launcher and checks the status,
 * the captured output and the console lines. main() blocks until the child is done, and the
 * launcher then holds the results. A successful run keeps only standard output, a failed one only
 * standard error, and a program that cannot be started gets the launch failure status.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/concurrency/OVQueue.h"
#include "foundation/jobs/OVTaskLauncher.h"
#include "testsupport/OVTestHome.h"

TEST(OVTaskLauncher, KeepsStandardOutputOfASuccessfulRun) {
  OVTestHome home;
  OVTaskLauncher launcher("/bin/sh", std::vector<std::string>{"-c", "cat; pwd; echo err >&2"},
                          std::string("in:"));
  launcher.setCurrentDirectoryPath(home.path());
  // The status is 0 even before the run, so the output checks are what prove that the script ran.
  EXPECT_EQ(launcher.terminationStatus(), 0);
  launcher.main();
  EXPECT_EQ(launcher.terminationStatus(), 0);
  EXPECT_EQ(launcher.standardOutput(), "in:" + home.path().string() + "\n");
  EXPECT_EQ(launcher.standardError(), "");
}

TEST(OVTaskLauncher, KeepsStandardErrorOfAFailedRunAndTellsTheConsole) {
  OVConsoleRecorder console;
  OVTaskLauncher failing("/bin/sh",
                         std::vector<std::string>{"-c", "echo out; echo bad >&2; exit 4"});
  failing.main();
  EXPECT_EQ(failing.terminationStatus(), 4);
  // "out" was written before the exit with 4, but a failed run does not hand it on.
  EXPECT_EQ(failing.standardOutput(), "");
  EXPECT_EQ(failing.standardError(), "bad\n");
  EXPECT_TRUE(console.contains("ERROR: Task failed with error:\nbad\n"));

  OVTaskLauncher silent("/bin/sh", std::vector<std::string>{"-c", "exit 3"});
  silent.main();
  EXPECT_EQ(silent.terminationStatus(), 3);
  EXPECT_EQ(silent.standardError(), "");
  EXPECT_THAT(console.lines(), ::testing::Contains("ERROR: Task failed..."));
}

TEST(OVTaskLauncher, AMissingOrUnstartableProgramIsALaunchFailure) {
  OVTestHome home;
  OVConsoleRecorder console;
  std::shared_ptr<OVTaskLauncher> missing = OVTaskLauncher::launcherWithPath("/nonexistent/tool");
  missing->main();
  EXPECT_EQ(missing->terminationStatus(), OVTaskLauncher::kLaunchFailureStatus);
  EXPECT_TRUE(console.contains("ERROR: File not found: /nonexistent/tool"));

  std::filesystem::path notExecutable = home.path() / "data.txt";
  ovTestWriteFile(notExecutable, "not a program");
  OVTaskLauncher unstartable(notExecutable);
  unstartable.main();
  EXPECT_EQ(unstartable.terminationStatus(), OVTaskLauncher::kLaunchFailureStatus);
}

TEST(OVTaskLauncher, RunsAsQueuedWork) {
  auto launcher =
      std::make_shared<OVTaskLauncher>("/bin/echo", std::vector<std::string>{"from", "a", "queue"});
  {
    OVSerialQueue queue("launcher.test");
    // The lambda holds its own shared pointer, so the launcher lives as long as the queued work
    // needs it.
    queue.async([launcher] { launcher->main(); });
  }
  EXPECT_EQ(launcher->standardOutput(), "from a queue\n");
}
