#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "foundation/platform/OVProcess.h"
#include "testsupport/OVTestHome.h"

namespace {

OVProcessResult run(std::vector<std::string> arguments,
                    std::optional<std::string> input = std::nullopt, OVError* error = nullptr) {
  OVProcessRequest request;
  request.arguments = std::move(arguments);
  request.standardInput = std::move(input);
  return ovu_runProcess(request, error);
}

}  // namespace

TEST(OVProcess, PassesEachArgumentVerbatimWithoutAShell) {
  OVProcessResult result =
      run({"/usr/bin/printf", "%s|", "two words", "$HOME", "; rm -rf /", "'quoted'", "*"});
  ASSERT_TRUE(result.launched);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, "two words|$HOME|; rm -rf /|'quoted'|*|");
}

TEST(OVProcess, FeedsStandardInputAndKeepsBothOutputsApart) {
  OVProcessResult result =
      run({"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, std::string("line one\nline two"));
  ASSERT_TRUE(result.launched);
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_FALSE(result.terminatedBySignal);
  EXPECT_EQ(result.standardOutput, "line one\nline two");
  EXPECT_EQ(result.standardError, "oops\n");
}

TEST(OVProcess, WithoutInputTheProgramReadsNothing) {
  OVProcessResult result = run({"/bin/cat"});
  ASSERT_TRUE(result.launched);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, "");
}

// Each stream is far larger than a pipe holds, and the input only drains while the outputs are
// read: collecting after the exit, or one stream after the other, would hang here.
TEST(OVProcess, CollectsLargeOutputsOnBothStreamsWhileFeedingLargeInput) {
  std::string input(3 * 1024 * 1024, 'x');
  OVProcessResult result =
      run({"/bin/sh", "-c", "head -c 2000000 /dev/zero >&2; cat; head -c 2000000 /dev/zero >&2"},
          input);
  ASSERT_TRUE(result.launched);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, input);
  EXPECT_EQ(result.standardError.size(), 4000000u);
}

TEST(OVProcess, AProgramThatStopsReadingEarlyRaisesNoSigpipe) {
  std::string input(4 * 1024 * 1024, 'y');
  OVProcessResult result = run({"/bin/sh", "-c", "head -c 10 >/dev/null; echo done"}, input);
  ASSERT_TRUE(result.launched);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, "done\n");
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(OVProcess, AMissingProgramIsAFailureWithTheReason) {
  for (const char* program : {"/nonexistent/program", "no-such-program-anywhere"}) {
    OVError error;
    OVProcessResult result = run({program}, std::nullopt, &error);
    EXPECT_FALSE(result.launched) << program;
    EXPECT_EQ(error.domain, kOVPOSIXErrorDomain);
    EXPECT_EQ(error.code, ENOENT);
  }
  OVError error;
  EXPECT_FALSE(run({}, std::nullopt, &error).launched);
  EXPECT_EQ(error.code, EINVAL);
}

TEST(OVProcess, ReportsASignalAsOneHundredTwentyEightPlusItsNumber) {
  OVProcessResult result = run({"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(result.launched);
  EXPECT_TRUE(result.terminatedBySignal);
  EXPECT_EQ(result.exitStatus, 128 + SIGTERM);
}

TEST(OVProcess, RunsInTheGivenFolderAndLooksBareNamesUpInPath) {
  OVTestHome home;
  OVProcessRequest request;
  request.arguments = {"pwd"};
  request.workingDirectory = home.path();
  OVProcessResult result = ovu_runProcess(request);
  ASSERT_TRUE(result.launched);
  EXPECT_EQ(result.standardOutput, home.path().string() + "\n");

  request.workingDirectory = home.path() / "missing";
  EXPECT_FALSE(ovu_runProcess(request).launched);
}
