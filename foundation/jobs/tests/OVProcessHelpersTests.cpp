/*
 * Exercises the command line tokenizer with rows of arguments and expected values, and the task
 * launcher by running real programs such as /bin/sh. A launcher's main() returns once the child
 * has ended, after which status and output are read from the same object. Where console lines
 * matter, the recorder is created before the run so that it sees them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/base/OVCommandLineTokenizer.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/jobs/OVTaskLauncher.h"
#include "testsupport/OVTestHome.h"

namespace {

using Values = std::map<std::string, std::string>;
constexpr const char* kLeftover = OVCommandLineTokenizer::kLeftoverKey;

// The whole map is compared, so an unexpected extra key fails a row just as a missing one does.
struct TokenizerCase {
  std::vector<std::string> arguments;
  Values expected;
};

}  // namespace

TEST(OVCommandLineTokenizer, SplitsOptionsFlagsAndThePositionalPart) {
  // An option takes the next argument as its value unless that begins with a dash; without a value
  // it becomes "YES". Two dashes introduce one long name, while "-vx" is split into the flags v
  // and x, which take no value. The first argument that is neither an option nor a value ends the
  // options: in "-t /a /in -o /b" the rest, "/in -o /b", is joined with spaces and trimmed.
  const std::vector<TokenizerCase> cases = {
      // The runner command line.
      {{"-t", "/a", "-o", "/b", "-a", "/c", "/d"},
       {{"t", "/a"}, {"o", "/b"}, {"a", "/c"}, {kLeftover, "/d"}}},
      {{"-t", "/a", "-o", "/b", "-a", "/c", "-u", "alice", "/in"},
       {{"t", "/a"}, {"o", "/b"}, {"a", "/c"}, {"u", "alice"}, {kLeftover, "/in"}}},
      {{"--verbose", "file"}, {{"verbose", "file"}}},
      {{"-v", "-x"}, {{"v", "YES"}, {"x", "YES"}}},
      {{"-vx"}, {{"v", "YES"}, {"x", "YES"}}},
      {{"-vx", "value"}, {{"v", "YES"}, {"x", "YES"}, {kLeftover, "value"}}},
      {{"-t"}, {{"t", "YES"}}},
      {{"a", "b", "c"}, {{kLeftover, "a b c"}}},
      {{"-t", "/a", "/in", "-o", "/b"}, {{"t", "/a"}, {kLeftover, "/in -o /b"}}},
      {{" padded ", "\n"}, {{kLeftover, "padded"}}},
      {{"-t", "1", "-t", "2"}, {{"t", "2"}}},
      // "--" alone keeps its second dash; "-" alone names the empty option.
      {{"--", "x"}, {{"-", "x"}}},
      {{"-"}, {{"", "YES"}}},
      // An empty argument does not begin with a dash, so it starts the positional part.
      {{"-t", "", "x"}, {{"t", ""}, {kLeftover, "x"}}},
      {{"", "x"}, {{kLeftover, "x"}}},
      {{}, {}},
  };
  for (const TokenizerCase& c : cases) {
    EXPECT_EQ(OVCommandLineTokenizer::parseArguments(c.arguments).parameterValues(), c.expected)
        << ::testing::PrintToString(c.arguments);
  }

  // The program name in argv[0] is skipped: it becomes neither a parameter nor part of the
  // positional text.
  const char* argv[] = {"ovsr", "-t", "/a", "/in"};
  OVCommandLineTokenizer parsed = OVCommandLineTokenizer::parseCommandLineArgC(4, argv);
  EXPECT_EQ(parsed.getValueForParameter("t"), "/a");
  EXPECT_EQ(parsed.getLastValue(), "/in");
  EXPECT_EQ(parsed.getValueForParameter("ovsr"), std::nullopt);
}

TEST(OVCommandLineTokenizer, ReadsYesAndNoInAnyCaseAndFallsBackOtherwise) {
  OVCommandLineTokenizer tokenizer(
      {{"a", "YES"}, {"b", "yes"}, {"c", "No"}, {"d", "maybe"}, {"e", ""}});
  // The fallback passed for "a", "b" and "c" is the opposite of the stored value, so these pass
  // only if the value itself is read.
  EXPECT_TRUE(tokenizer.getBoolValueForParameter("a", false));
  EXPECT_TRUE(tokenizer.getBoolValueForParameter("b", false));
  EXPECT_FALSE(tokenizer.getBoolValueForParameter("c", true));
  EXPECT_TRUE(tokenizer.getBoolValueForParameter("d", true));
  EXPECT_FALSE(tokenizer.getBoolValueForParameter("e", false));
  EXPECT_TRUE(tokenizer.getBoolValueForParameter("missing", true));
  EXPECT_EQ(tokenizer.getLastValue(), std::nullopt);
}

TEST(OVTaskLauncher, KeepsStandardOutputOfASuccessfulRun) {
  OVTestHome home;
  // The third argument is fed to standard input. It has no newline, so cat's "in:" and the folder
  // printed by pwd end up on one line.
  OVTaskLauncher launcher("/bin/sh", std::vector<std::string>{"-c", "cat; pwd; echo err >&2"},
                          std::string("in:"));
  launcher.setCurrentDirectoryPath(home.path());
  EXPECT_EQ(launcher.terminationStatus(), 0);
  launcher.main();
  EXPECT_EQ(launcher.terminationStatus(), 0);
  EXPECT_EQ(launcher.standardOutput(), "in:" + home.path().string() + "\n");
  // The script did write "err", but a run that ends with 0 does not keep it.
  EXPECT_EQ(launcher.standardError(), "");
}

TEST(OVTaskLauncher, KeepsStandardErrorOfAFailedRunAndTellsTheConsole) {
  OVConsoleRecorder console;
  OVTaskLauncher failing("/bin/sh",
                         std::vector<std::string>{"-c", "echo out; echo bad >&2; exit 4"});
  failing.main();
  EXPECT_EQ(failing.terminationStatus(), 4);
  EXPECT_EQ(failing.standardOutput(), "");
  EXPECT_EQ(failing.standardError(), "bad\n");
  EXPECT_TRUE(console.contains("ERROR: Task failed with error:\nbad\n"));

  // With nothing on standard error to quote, the console gets the shorter message.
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

  // This file exists, so the failure comes from starting it, yet it gives the same status as a
  // missing program.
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
    // The inner block destroys the queue before the output is read; the check relies on the queued
    // run having finished by then.
    OVSerialQueue queue("launcher.test");
    queue.async([launcher] { launcher->main(); });
  }
  EXPECT_EQ(launcher->standardOutput(), "from a queue\n");
}
