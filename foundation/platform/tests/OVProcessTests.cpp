/*
 * Runs real system programs through ovu_runProcess and checks the result it hands back: whether
 * the program launched, its exit status, its two output streams, and the error filled in on
 * failure or time-out. Most tests go through one small helper, while those that need a working
 * folder or a time-out build the request themselves. Small shell scripts stand in for awkward
 * programs: one that floods both streams, one that stops reading, one that leaves a child behind.
 * The last test calls ovu_closeDescriptorsOnExec directly, on descriptors of the test process
 * itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "foundation/platform/OVProcess.h"
#include "testsupport/OVTestHome.h"

namespace {

// Working folder and time-out stay at the request's defaults. Without `input` the request carries
// nullopt, which differs from an empty string.
OVProcessResult run(std::vector<std::string> arguments,
                    std::optional<std::string> input = std::nullopt, OVError* error = nullptr) {
  OVProcessRequest request;
  request.arguments = std::move(arguments);
  request.standardInput = std::move(input);
  return ovu_runProcess(request, error);
}

}  // namespace

TEST(OVProcess, PassesEachArgumentVerbatimWithoutAShell) {
  // printf repeats its format until the arguments run out, so five arguments give five bars. A
  // shell would have expanded $HOME and *, and run what follows the semicolon.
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
  // cat ends only at end of file, so this returns only if the program's standard input ends
  // without the caller supplying any.
  OVProcessResult result = run({"/bin/cat"});
  ASSERT_TRUE(result.launched);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, "");
}

// Each stream is far larger than a pipe holds, and the input only drains while the outputs are
// read: collecting after the exit, or one stream after the other, would hang here.
TEST(OVProcess, CollectsLargeOutputsOnBothStreamsWhileFeedingLargeInput) {
  std::string input(3 * 1024 * 1024, 'x');
  // The shell must get rid of 2,000,000 bytes on standard error before cat reads any input, and
  // writes as many again after it, hence 4,000,000 in all.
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
  // head stops after its first bytes and the shell soon exits, leaving most of the 4 MiB unread,
  // so the writer meets a pipe with no reader.
  OVProcessResult result = run({"/bin/sh", "-c", "head -c 10 >/dev/null; echo done"}, input);
  ASSERT_TRUE(result.launched);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, "done\n");
  // An unblocked SIGPIPE would by default have ended the test process. A blocked one would still
  // be pending, which this looks for.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(OVProcess, AMissingProgramIsAFailureWithTheReason) {
  // The first name has a slash and is taken as a path, the second is searched for in PATH; both
  // must end in ENOENT.
  for (const char* program : {"/nonexistent/program", "no-such-program-anywhere"}) {
    OVError error;
    OVProcessResult result = run({program}, std::nullopt, &error);
    EXPECT_FALSE(result.launched) << program;
    EXPECT_EQ(error.domain, kOVPOSIXErrorDomain);
    EXPECT_EQ(error.code, ENOENT);
  }
  // An empty argument list names no program, and is reported as EINVAL rather than ENOENT.
  OVError error;
  EXPECT_FALSE(run({}, std::nullopt, &error).launched);
  EXPECT_EQ(error.code, EINVAL);
}

TEST(OVProcess, ReportsASignalAsOneHundredTwentyEightPlusItsNumber) {
  // $$ is the shell's own process id, so the launched program itself dies: SIGTERM is 15, giving
  // 143. The separate flag tells this from a plain exit with 143.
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

  // A folder that can't be entered counts as a failed launch, although pwd itself exists.
  request.workingDirectory = home.path() / "missing";
  EXPECT_FALSE(ovu_runProcess(request).launched);
}

TEST(OVProcess, KillsAProgramThatRunsPastItsTimeOut) {
  OVProcessRequest request;
  request.arguments = {"/bin/sleep", "30"};
  request.timeout = std::chrono::milliseconds(100);
  OVError error;
  // Killed, not ended: the program had thirty seconds to run when its time-out fired.
  OVProcessResult result = ovu_runProcess(request, &error);
  // A time-out is still a launched run: the result is filled in, with 128 + 9 = 137 as status, and
  // the error is set beside it.
  ASSERT_TRUE(result.launched);
  EXPECT_TRUE(result.timedOut);
  EXPECT_TRUE(result.terminatedBySignal);
  EXPECT_EQ(result.exitStatus, 128 + SIGKILL);
  EXPECT_EQ(error.code, ETIMEDOUT);

  request.arguments = {"/bin/echo", "quick"};
  request.timeout = std::chrono::seconds(30);
  result = ovu_runProcess(request);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.standardOutput, "quick\n");
}

// The program leaves a child in the background that keeps both output pipes open; waiting for
// their end would wait for that child.
TEST(OVProcess, ReturnsWhenTheProgramExitsThoughItsChildHoldsTheOutputs) {
  OVProcessResult result = run({"/bin/sh", "-c", "sleep 30 & echo $!; echo bye >&2"});
  ASSERT_TRUE(result.launched);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardError, "bye\n");
  pid_t background = std::atoi(result.standardOutput.c_str());
  // atoi gives 0 when no number was printed, and kill with 0 would signal the test's own process
  // group, so the test must stop here.
  ASSERT_GT(background, 0) << result.standardOutput;
  // The child still runs, and holds the outputs: the run did not wait for their end.
  EXPECT_EQ(::kill(background, 0), 0) << "the background child had ended";
  ::kill(background, SIGKILL);
}

TEST(OVProcess, TheProgramInheritsNoDescriptorButTheStandardThree) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);  // inheritable on purpose
  // F_DUPFD takes the lowest free number from 200 up, so the probe also covers a descriptor far
  // above the usual low ones.
  int high = ::fcntl(sockets[0], F_DUPFD, 200);
  ASSERT_GE(high, 200);
  std::string probe = "for fd in " + std::to_string(sockets[0]) + " " + std::to_string(sockets[1]) +
                      " " + std::to_string(high) +
                      "; do [ -e /proc/self/fd/$fd ] && echo \"$fd open\"; done; exit 0";
  OVProcessResult result = run({"/bin/sh", "-c", probe});
  ::close(sockets[0]);
  ::close(sockets[1]);
  ::close(high);
  ASSERT_TRUE(result.launched);
  EXPECT_EQ(result.standardOutput, "");
}

// Every descriptor above standard error is marked, the lowest (3) and the highest alike; the
// standard three keep what they had.
TEST(OVProcess, MarkingDescriptorsOnExecReachesEveryOneAboveStandardError) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);  // inheritable on purpose
  // Whatever the process holds at 3 is put back afterwards.
  const int saved = ::fcntl(STDERR_FILENO + 1, F_DUPFD_CLOEXEC, 10);
  const int savedFlags = ::fcntl(STDERR_FILENO + 1, F_GETFD);
  // dup2 leaves close-on-exec clear on its target, so the flag found on 3 later comes from the
  // call under test.
  ASSERT_EQ(::dup2(pipe[0], STDERR_FILENO + 1), STDERR_FILENO + 1);
  const int high = ::fcntl(pipe[1], F_DUPFD, 900);
  ASSERT_GE(high, 900);
  const int errorFlags = ::fcntl(STDERR_FILENO, F_GETFD);

  ovu_closeDescriptorsOnExec();
  EXPECT_TRUE(::fcntl(STDERR_FILENO + 1, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(high, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pipe[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(::fcntl(STDERR_FILENO, F_GETFD), errorFlags);

  ::close(high);
  ::close(pipe[0]);
  ::close(pipe[1]);
  if (saved >= 0) {
    ::dup2(saved, STDERR_FILENO + 1);
    ::fcntl(STDERR_FILENO + 1, F_SETFD, savedFlags);
    ::close(saved);
  } else {
    ::close(STDERR_FILENO + 1);
  }
}
