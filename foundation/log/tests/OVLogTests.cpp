/*
 * Drives the process-wide logger through its public calls and checks what arrives at a console
 * recorder and in files on disk. The fixture points the logger at a test folder with the level at
 * Packet, and afterwards resets forwarding, folder and level, since those outlive a test. Many
 * tests resize, rename, delete or replace the files between two log calls and expect the next call
 * to notice. File lines are taken apart by parseLogLine and their dates checked by isLogDate. Two
 * tests stand outside the fixture: one needs no folder, and the other needs a logger that was
 * never configured, so it runs in a child process.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/log/OVLog.h"
#include "testsupport/OVFinishesWithin.h"
#include "testsupport/OVManualClock.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

// One file line, "<date> [<pid>,<thread>] <<level>>: <text>", taken apart; empty fields when
// the line does not have that shape.
struct LogLine {
  std::string date;
  std::string pid;
  std::string thread;
  std::string level;
  std::string text;
};

// Each search starts where the one before it matched, and a search that starts at npos finds
// nothing, so one missing separator makes all later ones npos too. The first ">: " after the level
// ends the prefix; a later one stays in the text.
LogLine parseLogLine(const std::string& line) {
  LogLine parsed;
  size_t open = line.find(" [");
  size_t comma = line.find(',', open);
  size_t close = line.find("] <", comma);
  size_t levelEnd = line.find(">: ", close);
  if (open == std::string::npos || comma == std::string::npos || close == std::string::npos ||
      levelEnd == std::string::npos) {
    return parsed;
  }
  parsed.date = line.substr(0, open);
  // The offsets skip the separators: 2 for " [", 1 for the comma, 3 for "] <" and 3 for ">: ".
  // From "[12,34] <Info>: hi" come "12", "34", "Info" and "hi".
  parsed.pid = line.substr(open + 2, comma - open - 2);
  parsed.thread = line.substr(comma + 1, close - comma - 1);
  parsed.level = line.substr(close + 3, levelEnd - close - 3);
  parsed.text = line.substr(levelEnd + 3);
  return parsed;
}

// Accepts ASCII digits only, so a sign or a blank fails; the length bounds are inclusive.
bool isNumber(const std::string& text, size_t minDigits, size_t maxDigits) {
  if (text.size() < minDigits || text.size() > maxDigits) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "EEE MMM d H:mm:ss Z" in the C locale: "Tue Mar 5 9:07:03 +0100".
bool isLogDate(const std::string& date) {
  std::istringstream in(date);
  // A date with too few parts leaves the later strings empty, and the length tests below then
  // reject it.
  std::string day, month, dayOfMonth, time, zone, extra;
  in >> day >> month >> dayOfMonth >> time >> zone;
  if (in >> extra) return false;
  const std::string days = "Sun Mon Tue Wed Thu Fri Sat";
  const std::string months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  // A token read by >> holds no blank, so three characters found in the list can only be one whole
  // name, never the end of one and the start of the next.
  if (day.size() != 3 || days.find(day) == std::string::npos) return false;
  if (month.size() != 3 || months.find(month) == std::string::npos) return false;
  // The day has no leading zero: "5" passes, "05" and "0" do not.
  if (!isNumber(dayOfMonth, 1, 2) || dayOfMonth[0] == '0') return false;
  size_t first = time.find(':');
  size_t second = time.rfind(':');
  // With a single colon both searches find the same place. With three colons the middle part would
  // hold one, and isNumber rejects it below.
  if (first == std::string::npos || first == second) return false;
  std::string hours = time.substr(0, first);
  // Hours are unpadded: "0" and "9" pass, "00" and "09" do not. Minutes and seconds must have two
  // digits.
  if (!isNumber(hours, 1, 2) || (hours.size() == 2 && hours[0] == '0')) return false;
  if (!isNumber(time.substr(first + 1, second - first - 1), 2, 2)) return false;
  if (!isNumber(time.substr(second + 1), 2, 2)) return false;
  // The length is tested first because substr(1) throws on an empty string.
  return zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && isNumber(zone.substr(1), 4, 4);
}

// GoogleTest builds a new fixture object for each test, so each one has its own home and console
// recorder, while the logger behind them is the same static one.
class OVLogTest : public ::testing::Test {
 protected:
  void SetUp() override { start("Tidewell", "tester"); }
  // Runs before the members are destroyed, so the logger has let go of its file while the folder
  // still exists. It also undoes a redirection left by a test that ended early.
  void TearDown() override {
    // Leave the process-wide logger writing nowhere before the home folder goes away.
    OVLog::forwardTo({});
    OVLog::configure({}, "", "");
    OVLog::setLogLevel(OVLog::kInitialLevel);
  }

  // Sets the level to the most verbose, so that no message is held back unless a test lowers the
  // level itself. Tests call it again to reconfigure under other names in the same folder.
  void start(const std::string& programName, const std::string& userName) {
    OVLog::configure(home.dataFolder(), programName, userName);
    OVLog::setLogLevel(OVLogLevelPacket);
  }

  fs::path logFile(const std::string& name) const { return home.dataFolder() / name; }

  // A line break at the end of the file adds no empty last line, so the vector's size is the
  // number of lines written; a last line without a break still counts.
  static std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(ovTestReadFile(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Declared before the recorder, so it is created first and destroyed last.
  OVTestHome home;
  OVConsoleRecorder console;
};

}  // namespace

TEST_F(OVLogTest, WritesOnlyMessagesAtOrBelowTheCurrentLevel) {
  struct Case {
    unsigned current;
    unsigned level;
    bool written;
  };
  // A message passes when its level is not above the current one: 3 is dropped at 2, while 2 is
  // written at 2. Error, being 0, passes even at the lowest setting.
  const Case cases[] = {{2, 3, false}, {2, 2, true}, {6, 6, true}, {0, 0, true}, {0, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "current " << c.current << ", level " << c.level);
    console.clear();
    // The file would otherwise still hold the "probe" of an earlier case. This relies on the
    // logger creating a deleted file again at its next write.
    fs::remove(logFile("ovlog.txt"));
    OVLog::setLogLevel(c.current);
    OVLog::log(c.level, "probe %@", c.level);
    EXPECT_EQ(console.contains("probe"), c.written);
    EXPECT_EQ(ovTestReadFile(logFile("ovlog.txt")).find("probe") != std::string::npos, c.written);
    EXPECT_EQ(OVLog::shouldLog(c.level), c.written);
  }
}

TEST_F(OVLogTest, WritesTheConsoleLineAndTheFileLineFormats) {
  // "%%" prints one percent sign and takes no argument, so two arguments match the two "%@".
  OVLog::log(OVLogLevelWarning, "disk %@ at %@%%", "sda", 97);
  EXPECT_THAT(console.lines(), ::testing::Contains("Warning: disk sda at 97%"));

  std::vector<std::string> lines = linesOf(logFile("ovlog.txt"));
  // Exactly one line also shows that opening the file writes no line of its own.
  ASSERT_EQ(lines.size(), 1u);
  LogLine line = parseLogLine(lines[0]);
  EXPECT_TRUE(isLogDate(line.date)) << line.date;
  EXPECT_EQ(line.pid, std::to_string(getpid()));
  EXPECT_TRUE(isNumber(line.thread, 1, 10)) << line.thread;
  EXPECT_EQ(line.level, "Warning");
  EXPECT_EQ(line.text, "disk sda at 97%");
}

TEST_F(OVLogTest, NamesEveryLevel) {
  // The position in this array is the level's number, so the order must follow OVLogLevel.
  const char* names[] = {"Error", "Warning", "Info", "Detail", "Debug", "Protocol", "Packet"};
  for (unsigned level = 0; level < 7; ++level) {
    OVLog::log(level, "level %@", level);
    EXPECT_TRUE(console.contains(std::string(names[level]) + ": level " + std::to_string(level)));
  }
  EXPECT_EQ(OVLog::levelName(9), "9");
}

TEST_F(OVLogTest, NamesItsFilesAfterTheProgramAndRoot) {
  struct Case {
    const char* program;
    const char* user;
    const char* base;
  };
  // The program name is added in lower case unless it is "Tidewell", and the user only when it is
  // "root". The number of an older file comes after all of that, as in
  // "ovlog_beaconer_root0001.txt".
  const Case cases[] = {{"Tidewell", "tester", "ovlog"},
                        {"Beaconer", "tester", "ovlog_beaconer"},
                        {"Beaconer", "root", "ovlog_beaconer_root"},
                        {"Tidewell", "root", "ovlog_root"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    start(c.program, c.user);
    OVLog::log(OVLogLevelInfo, "named");
    std::string base = home.dataFolder() / c.base;
    EXPECT_THAT(OVLog::logFileNames(),
                ::testing::ElementsAre(base + ".txt", base + "0001.txt", base + "0002.txt",
                                       base + "0003.txt"));
    EXPECT_TRUE(fs::exists(base + ".txt"));
  }
}

TEST_F(OVLogTest, CreatesPrivateFilesInAPrivateFolder) {
  OVLog::log(OVLogLevelInfo, "secret-ish");
  struct stat status {};
  ASSERT_EQ(::stat(logFile("ovlog.txt").c_str(), &status), 0);
  // The mask drops the file type bits, which st_mode also holds.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.dataFolder().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(OVLogTest, RollsOnlyOnceThePrimaryFileReaches256KiB) {
  OVLog::log(OVLogLevelInfo, "first");  // sets up the four names
  // Growing a file this way fills it with zero bytes. At 262143 bytes it is one short of the
  // limit, and the size is tested before the write, so the next line still goes into this file
  // although it ends up past the limit.
  fs::resize_file(logFile("ovlog.txt"), OVLog::kRollSize - 1);
  OVLog::log(OVLogLevelInfo, "still-primary");
  EXPECT_FALSE(fs::exists(logFile("ovlog0001.txt")));
  EXPECT_NE(ovTestReadFile(logFile("ovlog.txt")).find("still-primary"), std::string::npos);

  // Cuts the file back to exactly 262144 bytes, the smallest size that rolls.
  fs::resize_file(logFile("ovlog.txt"), OVLog::kRollSize);
  ovTestWriteFile(logFile("ovlog.txt.marker"), "");
  OVLog::log(OVLogLevelInfo, "after-roll");
  // The unchanged size shows that the roll came before the write: the new line was not added to
  // the full file first.
  EXPECT_EQ(fs::file_size(logFile("ovlog0001.txt")), static_cast<uintmax_t>(OVLog::kRollSize));
  std::vector<std::string> primary = linesOf(logFile("ovlog.txt"));
  ASSERT_EQ(primary.size(), 1u);
  EXPECT_THAT(primary[0], ::testing::EndsWith("<Info>: after-roll"));
}

// The older files are missing on a set's first rolls: that is how every set starts, not an error.
// A move that fails for another reason is still reported, and the roll goes on.
TEST_F(OVLogTest, FirstRollSaysNothingOfTheMissingOlderFilesAndStillRolls) {
  OVLog::log(OVLogLevelInfo, "old primary");
  fs::resize_file(logFile("ovlog.txt"), OVLog::kRollSize);
  // Drops what the first message printed, so that the count below covers the roll alone.
  console.clear();
  OVLog::log(OVLogLevelInfo, "new primary");
  EXPECT_EQ(console.count("ERROR"), 0u) << ::testing::PrintToString(console.lines());
  EXPECT_TRUE(fs::exists(logFile("ovlog0001.txt")));
  // One roll moves each file by one place only, so the old primary is the second file and there is
  // no third yet.
  EXPECT_FALSE(fs::exists(logFile("ovlog0002.txt")));
  EXPECT_THAT(linesOf(logFile("ovlog.txt")),
              ::testing::ElementsAre(::testing::EndsWith("new primary")));

  // A folder in the place of the oldest file: neither its deletion nor the move onto it works.
  ovTestWriteFile(logFile("ovlog0002.txt"), "second");
  // The folder is not empty, so neither a plain delete nor a rename of a file over it can succeed.
  fs::create_directories(logFile("ovlog0003.txt") / "in the way");
  fs::resize_file(logFile("ovlog.txt"), OVLog::kRollSize);
  OVLog::log(OVLogLevelInfo, "newer primary");
  // Only the move from 0002 to 0003 is blocked. The other moves go on and report nothing, hence a
  // count of one.
  EXPECT_EQ(console.count("ERROR ROLLING LOG FILES.  Unable to move "), 1u)
      << ::testing::PrintToString(console.lines());
  EXPECT_TRUE(console.contains("ovlog0002.txt to " + logFile("ovlog0003.txt").string()));
  EXPECT_THAT(linesOf(logFile("ovlog.txt")),
              ::testing::ElementsAre(::testing::EndsWith("newer primary")));
}

TEST_F(OVLogTest, RollWithAllFilesShiftsEachOneAndDropsTheOldest) {
  OVLog::log(OVLogLevelInfo, "set up");
  ovTestWriteFile(logFile("ovlog0001.txt"), "one");
  ovTestWriteFile(logFile("ovlog0002.txt"), "two");
  ovTestWriteFile(logFile("ovlog0003.txt"), "three");
  // The added characters alone reach the limit, so the next message rolls, whatever the length of
  // the first line.
  std::string primary = ovTestReadFile(logFile("ovlog.txt")) + std::string(OVLog::kRollSize, 'x');
  ovTestWriteFile(logFile("ovlog.txt"), primary);
  OVLog::log(OVLogLevelInfo, "rolled");
  EXPECT_EQ(ovTestReadFile(logFile("ovlog0001.txt")), primary);
  EXPECT_EQ(ovTestReadFile(logFile("ovlog0002.txt")), "one");
  EXPECT_EQ(ovTestReadFile(logFile("ovlog0003.txt")), "two");
  EXPECT_THAT(linesOf(logFile("ovlog.txt")), ::testing::ElementsAre(::testing::EndsWith("rolled")));
  // Four entries mean that "three" is gone and that the roll left no fifth or temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.dataFolder()), fs::directory_iterator()), 4);
}

// Another process of the program (a second launch waiting for the first) rolled the set while
// this one held the full file open: that file is now the second of the set, and this process
// goes on in the new primary file rather than rolling the set once more.
TEST_F(OVLogTest, GoesOnInTheNewPrimaryFileWhenAnotherProcessRolledTheSet) {
  OVLog::log(OVLogLevelInfo, "first");
  fs::resize_file(logFile("ovlog.txt"), OVLog::kRollSize);
  // A rename keeps the file itself, so the descriptor this process holds now leads to
  // ovlog0001.txt. Testing only the size of the open file would call for another roll.
  fs::rename(logFile("ovlog.txt"), logFile("ovlog0001.txt"));
  ovTestWriteFile(logFile("ovlog.txt"), "the other process\n");
  OVLog::log(OVLogLevelInfo, "after the other roll");
  EXPECT_THAT(
      linesOf(logFile("ovlog.txt")),
      ::testing::ElementsAre("the other process", ::testing::EndsWith("after the other roll")));
  // The size is still exact, so the late line did not go into the file that had already been
  // rolled.
  EXPECT_EQ(fs::file_size(logFile("ovlog0001.txt")), static_cast<uintmax_t>(OVLog::kRollSize));
  EXPECT_FALSE(fs::exists(logFile("ovlog0002.txt")));
}

TEST_F(OVLogTest, ReopensThePrimaryFileWhenItWasDeletedOrReplaced) {
  OVLog::log(OVLogLevelInfo, "before");
  // On POSIX a deleted file can still be written through an open descriptor, and the text is lost
  // without an error. The logger has to compare the path with the file it holds open.
  fs::remove(logFile("ovlog.txt"));
  OVLog::log(OVLogLevelInfo, "after delete");
  EXPECT_THAT(linesOf(logFile("ovlog.txt")),
              ::testing::ElementsAre(::testing::EndsWith("after delete")));

  // Replaced by another file under the same name, as an editor or a copy would do.
  ovTestWriteFile(logFile("replacement"), "kept\n");
  // Here the name exists again but leads to a different file, so testing for existence would not
  // be enough. The line "kept" must survive, which means the file is opened for appending.
  fs::rename(logFile("replacement"), logFile("ovlog.txt"));
  OVLog::log(OVLogLevelInfo, "after replace");
  EXPECT_THAT(linesOf(logFile("ovlog.txt")),
              ::testing::ElementsAre("kept", ::testing::EndsWith("after replace")));

  // The whole folder gone: it is created again.
  fs::remove_all(home.dataFolder());
  OVLog::log(OVLogLevelInfo, "after folder");
  EXPECT_THAT(linesOf(logFile("ovlog.txt")),
              ::testing::ElementsAre(::testing::EndsWith("after folder")));
}

TEST_F(OVLogTest, WritesAMultiLineMessageAsItIs) {
  OVLog::log(OVLogLevelInfo, "first line\nsecond line");
  std::string content = ovTestReadFile(logFile("ovlog.txt"));
  // Only the first line carries the date and level; the second follows as it is, and one line
  // break closes the whole message.
  EXPECT_THAT(content, ::testing::EndsWith("<Info>: first line\nsecond line\n"));
}

TEST_F(OVLogTest, ConcurrentWritersNeverMixTheirLines) {
  constexpr int kThreads = 8;
  // 8 times 300 gives 2400 lines of fewer than 100 bytes, under 240000 in all. That stays below
  // the roll size of 262144, which matters because only the primary file is read back.
  constexpr int kMessages = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes it while the threads run.
    writers.emplace_back([t] {
      for (int i = 0; i < kMessages; ++i) OVLog::log(OVLogLevelDebug, "writer %@ message %@", t, i);
    });
  }
  for (std::thread& writer : writers) writer.join();

  std::vector<std::string> lines = linesOf(logFile("ovlog.txt"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kMessages));
  // Holds the next message number expected from each writer. Lines of different writers may
  // alternate, but those of one writer must keep their order.
  std::vector<int> seen(kThreads, 0);
  for (const std::string& text : lines) {
    LogLine line = parseLogLine(text);
    ASSERT_TRUE(isLogDate(line.date)) << text;
    ASSERT_EQ(line.level, "Debug") << text;
    int writer = -1;
    int message = -1;
    ASSERT_EQ(std::sscanf(line.text.c_str(), "writer %d message %d", &writer, &message), 2) << text;
    // Must stop the test on failure, because the number indexes the vector below.
    ASSERT_TRUE(writer >= 0 && writer < kThreads) << text;
    EXPECT_EQ(message, seen[writer]++) << "writer " << writer << " out of order";
  }
}

TEST_F(OVLogTest, ConcurrentWritersAcrossRollsKeepAtMostFourWholeFiles) {
  constexpr int kThreads = 6;
  const std::string padding(200, 'p');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // 6000 lines of more than 200 bytes make over 1200000 bytes, more than four files of about
      // 262144 hold. So the set rolls often enough to fill all four places and drop old files.
      for (int i = 0; i < 1000; ++i) OVLog::log(OVLogLevelInfo, "w%@ %@ %@", t, i, padding);
    });
  }
  for (std::thread& writer : writers) writer.join();

  for (const std::string& line : console.lines()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("ERROR"))) << line;
  }
  int files = 0;
  for (const auto& entry : fs::directory_iterator(home.dataFolder())) {
    ++files;
    // The size is tested before a write, so a file can pass the limit by at most one line. A line
    // here is 200 bytes of padding and a short prefix, well within 400.
    EXPECT_LT(entry.file_size(), static_cast<uintmax_t>(OVLog::kRollSize + 400));
    for (const std::string& line : linesOf(entry.path())) {
      // A line torn by a roll or mixed with another would not end in the full padding.
      ASSERT_THAT(line, ::testing::EndsWith(padding));
    }
  }
  EXPECT_EQ(files, 4);
}

TEST_F(OVLogTest, IgnoresALogFolderOutsideAnyUser) {
  console.clear();
  OVLog::setLogDirectory("/var/tmp/ovlog-test-never-created");
  EXPECT_TRUE(console.contains(
      "WARNING: OVLog initLog: ignoring log file path which not related to any user: "
      "'/var/tmp/ovlog-test-never-created'"));
  // Refusing the folder must not lose messages: the console still gets them.
  OVLog::log(OVLogLevelInfo, "console only");
  EXPECT_TRUE(console.contains("Info: console only"));
  EXPECT_TRUE(console.contains("WARNING: OVLog openOutputFile"));
  EXPECT_FALSE(fs::exists("/var/tmp/ovlog-test-never-created"));
}

TEST_F(OVLogTest, SetLogDirectoryMovesTheFiles) {
  // Lies below the test's home, so it counts as belonging to a user and is accepted. The test does
  // not create it; the logger does.
  fs::path elsewhere = home.path() / "elsewhere";
  OVLog::setLogDirectory(elsewhere.string());
  EXPECT_EQ(OVLog::applicationDataDirectory(), elsewhere);
  OVLog::log(OVLogLevelInfo, "moved");
  EXPECT_EQ(OVLog::primaryLogFileName(), (elsewhere / "ovlog.txt").string());
  EXPECT_NE(ovTestReadFile(elsewhere / "ovlog.txt").find("moved"), std::string::npos);
}

TEST_F(OVLogTest, FlushLogsDeletesEveryFileAndStartsAnEmptyOne) {
  OVLog::log(OVLogLevelInfo, "to be flushed");
  ovTestWriteFile(logFile("ovlog0001.txt"), "older");
  OVLog::flushLogs();
  EXPECT_TRUE(console.contains("remove file: " + logFile("ovlog0001.txt").string()));
  EXPECT_FALSE(fs::exists(logFile("ovlog0001.txt")));
  EXPECT_EQ(ovTestReadFile(logFile("ovlog.txt")), "");
  OVLog::log(OVLogLevelInfo, "fresh");
  EXPECT_THAT(linesOf(logFile("ovlog.txt")), ::testing::ElementsAre(::testing::EndsWith("fresh")));
}

// Without the fixture the level is whatever was set before, so the message is an Error, which
// passes at every level.
TEST(OVLogWithoutFolder, WritesToTheConsoleOnly) {
  OVConsoleRecorder console;
  OVLog::configure({}, "", "");
  OVLog::log(OVLogLevelError, "nowhere to go");
  EXPECT_TRUE(console.contains("Error: nowhere to go"));
  EXPECT_TRUE(OVLog::logFileNames().empty());
  // A single line means that a logger without a folder is a normal state and prints no warning
  // about a missing file.
  EXPECT_EQ(console.lines().size(), 1u);
}

TEST_F(OVLogTest, StampsLinesWithTheTimeOfItsClock) {
  const char* zone = std::getenv("TZ");
  // Copied because setenv may overwrite or move the storage that getenv's pointer leads to. The
  // pointer itself is later only compared with null, to tell an unset variable from an empty one.
  const std::string savedZone = zone != nullptr ? zone : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  OVManualClock clock;
  OVLog::setClock(&clock);
  OVLog::log(OVLogLevelInfo, "first");
  // 25 hours change both the day and the hour: Tuesday 9:07:03 becomes Wednesday 10:07:03, which
  // also covers one-digit and two-digit hours.
  clock.advance(std::chrono::hours(25));
  OVLog::log(OVLogLevelInfo, "second");
  // The logger is given a pointer to a local object, so it must be taken back before this function
  // ends.
  OVLog::setClock(nullptr);
  if (zone != nullptr) {
    ::setenv("TZ", savedZone.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  const std::vector<std::string> lines = linesOf(logFile("ovlog.txt"));
  // Guards the index size() - 2 below, which would wrap around with fewer than two lines.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(parseLogLine(lines[lines.size() - 2]).date, "Tue Mar 5 9:07:03 +0000");
  EXPECT_EQ(parseLogLine(lines.back()).date, "Wed Mar 6 10:07:03 +0000");
}

namespace {

// lstat looks at a link itself instead of its target. A failed call gives 0, which matches none of
// the modes expected here.
mode_t permissionsOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

}  // namespace

// A link planted under the log file's name would have the logger create, fill and re-mode a
// file elsewhere; a FIFO would stop it for good.
TEST_F(OVLogTest, RefusesALinkOrAFifoInPlaceOfTheLogFile) {
  fs::path outside = home.path() / "outside";
  fs::create_directories(outside);
  ovTestWriteFile(outside / "existing", "untouched\n");
  fs::permissions(outside / "existing", fs::perms(0644));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"dangling link", [&](const fs::path& at) { fs::create_symlink(outside / "new", at); }},
      {"link to a file", [&](const fs::path& at) { fs::create_symlink(outside / "existing", at); }},
      {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the logger give up its open file first, so that start() below has to open whatever is
    // planted at the path.
    OVLog::configure({}, "", "");
    // Removing a link deletes the link and not its target, so this also clears the trap of the
    // case before.
    fs::remove(logFile("ovlog.txt"));
    c.plant(logFile("ovlog.txt"));
    console.clear();
    // Opening a FIFO for writing blocks until somebody reads, so the attempt gets a time limit.
    // The last function opens the reading end without blocking, which releases a thread stuck in
    // such an open.
    bool inTime = ovTestFinishesWithin(
        std::chrono::seconds(30),
        [&] {
          start("Tidewell", "tester");
          OVLog::log(OVLogLevelInfo, "must not escape");
        },
        [&] { ::close(::open(logFile("ovlog.txt").c_str(), O_RDONLY | O_NONBLOCK)); });
    EXPECT_TRUE(inTime);
    EXPECT_TRUE(console.contains("ERROR: OVLog: open log file failure: "));
    EXPECT_TRUE(console.contains("Info: must not escape"));
    // Opening a dangling link with permission to create would make its target, so this file must
    // not appear.
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_EQ(ovTestReadFile(outside / "existing"), "untouched\n");
    // The logger sets its own files to 0600; a mode still at 0644 shows that it did not do so
    // through the link.
    EXPECT_EQ(permissionsOf(outside / "existing"), 0644u);
  }
}

TEST_F(OVLogTest, ClosesALooseLogFileToOthersBeforeWritingAndMakesNewFilesPrivate) {
  OVLog::configure({}, "", "");
  ovTestWriteFile(logFile("ovlog.txt"), "kept\n");
  fs::permissions(logFile("ovlog.txt"), fs::perms(0666));
  start("Tidewell", "tester");
  OVLog::log(OVLogLevelInfo, "appended");
  EXPECT_EQ(permissionsOf(logFile("ovlog.txt")), 0600u);
  EXPECT_THAT(linesOf(logFile("ovlog.txt")),
              ::testing::ElementsAre("kept", ::testing::EndsWith("appended")));

  fs::remove(logFile("ovlog.txt"));
  // With an empty mask the system removes no permission bits, so 0600 can only come from the
  // logger. The mask belongs to the whole process and is put back right after the write.
  mode_t previous = ::umask(0);
  OVLog::log(OVLogLevelInfo, "new file");
  ::umask(previous);
  EXPECT_EQ(permissionsOf(logFile("ovlog.txt")), 0600u);
}

// Text from a server or another program must not forge lines of its own or reach a terminal
// as escape sequences; the line breaks of a message are its own and stay.
// An argument (a name from the server, a file's text) cannot add a line of its own; the
// message's own layout keeps its line breaks and tabs.
TEST_F(OVLogTest, EscapesEveryControlCharacterOfItsArgumentsButKeepsTheFormatsLines) {
  // The argument's escape character becomes the four characters \x1b, and its line breaks and tab
  // become two characters each. The break and tab in the format are printed as they are.
  OVLog::log(OVLogLevelWarning, "answer:\n\t%@", "a\x1b[2Jb\rc\n<Error>: d\te");
  EXPECT_TRUE(console.contains("Warning: answer:\n\ta\\x1b[2Jb\\rc\\n<Error>: d\\te"));
  EXPECT_THAT(ovTestReadFile(logFile("ovlog.txt")),
              ::testing::EndsWith("<Warning>: answer:\n\ta\\x1b[2Jb\\rc\\n<Error>: d\\te\n"));

  // pvtLog gets finished text and cannot tell layout from arguments, so it keeps line breaks and
  // tabs and escapes the escape character.
  OVLog::pvtLog(OVLogLevelWarning, "dump\x1b[2J\nnext\tline");
  EXPECT_THAT(ovTestReadFile(logFile("ovlog.txt")),
              ::testing::EndsWith("<Warning>: dump\\x1b[2J\nnext\tline\n"));
}

// A text from outside may be as long as a record keeps (64 KiB): a line that may reach the
// journal shows the start of it and its length, never cutting a UTF-8 sequence; the message dumps
// (Protocol, Packet) keep it whole in the log file.
TEST_F(OVLogTest, CutsALongArgumentWithItsLengthSaidExceptInTheMessageDumps) {
  OVLog::setLogLevel(OVLogLevelPacket);
  // Exactly 1024 bytes, the longest argument that is still shown whole; one more byte brings the
  // cut and the length.
  const std::string edge(kOVLogArgumentMostBytes, 'a');
  // "é" is two bytes: one that would straddle the cut is left out whole.
  const std::string straddling = std::string(kOVLogArgumentMostBytes - 1, 'b') + "\xc3\xa9tail";
  // The straddling text has 1023 + 2 + 4 = 1029 bytes. A cut at 1024 would fall between the two
  // bytes of "é", so only the 1023 letters before it are shown. The last row is at Protocol, where
  // OVLog::log leaves `cut` false.
  const struct {
    unsigned level;
    std::string argument;
    // The limit and the stated length count the bytes before escaping. "line\n" is 5 bytes, which
    // leaves room for 1019 of the 1024 letters, although the break is then printed as two
    // characters.
    std::string shown;
  } rows[] = {
      {OVLogLevelInfo, edge, edge},
      {OVLogLevelError, edge + "z", edge + "... (1025 bytes)"},
      {OVLogLevelDebug, std::string(65536, 'n'),
       std::string(kOVLogArgumentMostBytes, 'n') + "... (65536 bytes)"},
      {OVLogLevelInfo, straddling,
       std::string(kOVLogArgumentMostBytes - 1, 'b') + "... (1029 bytes)"},
      {OVLogLevelInfo, "line\n" + edge,
       "line\\n" + edge.substr(0, edge.size() - 5) + "... (1029 bytes)"},
      {OVLogLevelProtocol, std::string(65536, 'p'), std::string(65536, 'p')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "level " << row.level << ", " << row.argument.size() << " bytes");
    fs::remove(logFile("ovlog.txt"));
    OVLog::log(row.level, "name <%@>", row.argument);
    EXPECT_THAT(ovTestReadFile(logFile("ovlog.txt")),
                ::testing::EndsWith(": name <" + row.shown + ">\n"));
  }
}

// A write cut short by the file-size limit must go on with the rest of the line, and so meets
// the limit and says so, where a single write would drop the tail without a word.
TEST_F(OVLogTest, WritesTheRestOfAShortWriteAndReportsAFailedOne) {
  OVLog::log(OVLogLevelInfo, "first");
  uintmax_t size = fs::file_size(logFile("ovlog.txt"));
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  struct rlimit limited = previous;
  // Leaves room for 10 bytes, less than the line's prefix, so the first write is cut short and the
  // next one fails. Only the soft limit is lowered, because a process without privileges could not
  // raise the hard one again.
  limited.rlim_cur = size + 10;
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write fails with
  // EFBIG instead, whose text is "File too large".
  auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  OVLog::log(OVLogLevelInfo, "a line longer than what the limit leaves room for");
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previousHandler);
  EXPECT_TRUE(console.contains(
      "ERROR: OVLog: failure when trying to write to the log file: File too large"));
}

TEST_F(OVLogTest, AnExceptionWhileWritingIsReportedAndLoggingGoesOn) {
  OVLog::log(OVLogLevelInfo, "first");  // sets up the four names
  fs::resize_file(logFile("ovlog.txt"), OVLog::kRollSize);
  // A folder in the place of the oldest file: the roll cannot delete it and reports so.
  fs::create_directories(logFile("ovlog0003.txt") / "in the way");
  std::vector<std::string> lines;
  ovu_setConsoleSink([&](std::string_view line) {
    // Throws only for the report of the failed roll, from inside the logger's own write. Other
    // lines are kept, so the logger's report of the exception can be checked.
    if (line.find("ERROR ROLLING") != std::string_view::npos) throw std::runtime_error("refused");
    lines.emplace_back(line);
  });
  OVLog::log(OVLogLevelInfo, "during the roll");
  // The sink refers to local variables, so it must be gone before they are.
  ovu_setConsoleSink(nullptr);
  EXPECT_THAT(lines, ::testing::Contains(
                         "ERROR LOGGING: Caught exception when trying to write to log file: "
                         "refused"));
  OVLog::log(OVLogLevelInfo, "after");
  // The one line shows that the full file was rolled away in the end and that the interrupted
  // message did not reach the new one.
  EXPECT_THAT(linesOf(logFile("ovlog.txt")), ::testing::ElementsAre(::testing::EndsWith("after")));
}

namespace {

// The entry points of another logger, as a loaded module's copy of the logger gets the
// program's: it records the lines and has a level of its own.
struct OtherLogger {
  std::vector<std::pair<unsigned, std::string>> lines;
  // Differs from the fixture's Packet, so the level read back tells which logger answered.
  unsigned level = OVLogLevelWarning;
};

// The entry points are plain function pointers without a context argument, so the recorder has to
// be reachable as a static object.
OtherLogger& otherLogger() {
  static OtherLogger logger;
  return logger;
}

void otherLoggerWrite(unsigned level, std::string_view text) {
  // Copies the text, because a string_view does not keep alive what it points to.
  otherLogger().lines.emplace_back(level, std::string(text));
}

unsigned otherLoggerLevel() { return otherLogger().level; }

}  // namespace

// A copy of the logger that forwards writes nothing itself, not even the console line (the
// logger it forwards to writes that), and takes that logger's level.
TEST_F(OVLogTest, AForwardingCopyHandsEveryLineToTheOtherLoggerAtItsLevel) {
  // The logger must recognise its own entry points here: forwarding to itself would otherwise call
  // itself without end.
  OVLog::forwardTo(OVLog::forwarding());
  OVLog::log(OVLogLevelInfo, "forwarded to itself");
  EXPECT_TRUE(console.contains("forwarded to itself"));

  OVLog::forwardTo({&otherLoggerWrite, &otherLoggerLevel});
  EXPECT_EQ(OVLog::logLevel(), static_cast<unsigned>(OVLogLevelWarning));
  OVLog::log(OVLogLevelWarning, "forwarded %@", 1);
  OVLog::log(OVLogLevelInfo, "below the other logger's level");
  OVLog::forwardTo({});
  OVLog::log(OVLogLevelInfo, "written here again");

  using Line = std::pair<unsigned, std::string>;
  // The Info message (2) is above the other logger's Warning (1) and is dropped before the
  // hand-over. The text arrives formatted but without date or level name, which the receiving
  // logger adds.
  EXPECT_EQ(otherLogger().lines, (std::vector<Line>{{OVLogLevelWarning, "forwarded 1"}}));
  const std::string file = ovTestReadFile(logFile("ovlog.txt"));
  EXPECT_NE(file.find("forwarded to itself"), std::string::npos);
  EXPECT_EQ(file.find("forwarded 1"), std::string::npos);
  EXPECT_EQ(file.find("below the other"), std::string::npos);
  EXPECT_NE(file.find("written here again"), std::string::npos);
  EXPECT_FALSE(console.contains("forwarded 1"));
  // Its own level, Packet, was kept during the forwarding and applies again.
  EXPECT_EQ(OVLog::logLevel(), static_cast<unsigned>(OVLogLevelPacket));
}

// Lines logged before the logger knows its folder go to the log file once it does. The logger
// is process-wide, so this runs in a process of its own.
TEST(OVLogBeforeConfigure, KeepsEarlyLinesForTheLogFile) {
  // In this style the child process starts the test program anew and runs only this test, so its
  // logger has no state from earlier tests. A plain fork would inherit it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The 1000 lines of 100 letters exceed 100000 bytes, while the file must stay under 80 * 1024 =
  // 81920, so only part of them is kept. One line reports the rest, and it must stand between the
  // early line and "configured". The inner block ends before _Exit, which runs no destructors, so
  // the test folder is cleaned up first; the exit code carries the result to the parent.
  EXPECT_EXIT(
      {
        bool kept = false;
        {
          OVConsoleRecorder console;
          OVTestHome home;
          OVLog::log(OVLogLevelWarning, "early %@", 1);
          for (int i = 0; i < 1000; ++i) OVLog::log(OVLogLevelInfo, "%@", std::string(100, 'x'));
          OVLog::configure(home.dataFolder(), "Tidewell", "tester");
          OVLog::log(OVLogLevelInfo, "configured");
          std::string content = ovTestReadFile(home.dataFolder() / "ovlog.txt");
          size_t early = content.find("<Warning>: early 1\n");
          size_t dropped =
              content.find("lines logged before the log file was opened are only on the console\n");
          size_t configured = content.find("<Info>: configured\n");
          kept = early != std::string::npos && dropped != std::string::npos &&
                 configured != std::string::npos && early < dropped && dropped < configured &&
                 content.size() < 80 * 1024;
          OVLog::configure({}, "", "");
        }
        std::_Exit(kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
