#include "Beaconer/checkin/OVRunnerAnswers.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Beaconer/checkin/OVStuckRunnerFiles.h"
#include "foundation/storage/OVApplicationData.h"
#include "testsupport/OVManualClock.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class OVRunnerAnswersSweepTest : public ::testing::Test {
 protected:
  fs::path output(const std::string& owner) {
    return getScriptsOutputDirectoryURL(home_.settings(), owner, std::nullopt);
  }
  fs::path rejected(const std::string& owner) {
    return getScriptsRejectedDirectoryURL(home_.settings(), owner);
  }
  // A file that does not read, last written `age` before the clock's time.
  fs::path writeUnreadable(const fs::path& file, std::chrono::seconds age) {
    ovTestWriteFile(file, "<plist><dict><key>scriptResult</key><data>AAAA");
    fs::last_write_time(file, std::chrono::file_clock::from_sys(clock_.wallNow() - age));
    return file;
  }
  void sweep() {
    OVRunnerAnswers(home_.settings())
        .rejectUnusable([](const std::string&,
                           const fs::path& entry) { return entry.filename() == "claimed.plist"; },
                        clock_);
  }

  OVTestHome home_;
  OVManualClock clock_;
};

}  // namespace

// A runner may write its result in place rather than rename a finished file into the folder:
// a file that does not read yet is left until it has stayed unchanged for a minute. What can
// never become a result (a folder) goes at once.
TEST_F(OVRunnerAnswersSweepTest, AFileThatDoesNotReadYetIsLeftUntilItHasSettled) {
  const fs::path writing = writeUnreadable(output("user") / "writing.plist", 10s);
  const fs::path stale = writeUnreadable(output("root") / "stale.plist", 61s);
  const fs::path future = writeUnreadable(output("root") / "future.plist", -1h);
  const fs::path claimed = writeUnreadable(output("user") / "claimed.plist", 1h);
  fs::create_directories(output("user") / "folder");

  sweep();
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_TRUE(fs::exists(claimed));
  EXPECT_TRUE(fs::exists(rejected("root") / "stale.plist"));
  EXPECT_TRUE(fs::exists(rejected("root") / "future.plist"));
  EXPECT_TRUE(fs::is_directory(rejected("user") / "folder"));

  // Still unchanged a minute after it was last written: it will not read.
  clock_.advance(49s);
  sweep();
  EXPECT_TRUE(fs::exists(writing));
  clock_.advance(1s);
  sweep();
  EXPECT_FALSE(fs::exists(writing));
  EXPECT_TRUE(fs::exists(rejected("user") / "writing.plist"));
  EXPECT_TRUE(fs::exists(claimed));
}

// A link in an output folder may point anywhere, a file of another user's among them: named
// like the runner's answer to a command, at the top or below, it is still no answer, and the
// sweep moves it aside with its target left alone.
TEST_F(OVRunnerAnswersSweepTest, ALinkNamedLikeAnAnswerIsNeverReadAsOne) {
  const fs::path target = home_.path() / "elsewhere.plist";
  ovTestWriteFile(target, "<plist><dict/></plist>");
  fs::create_directories(output("root") / "sub");
  fs::create_symlink(target, output("root") / "command_L1.plist");
  fs::create_symlink(target, output("root") / "sub" / "command_L2.plist");

  OVRunnerAnswers answers(home_.settings());
  EXPECT_FALSE(answers.hasWaitingAnswers());
  EXPECT_TRUE(answers.waitingAnswers().empty());
  EXPECT_FALSE(answers.nextAnswer());
  EXPECT_TRUE(fs::is_symlink(output("root") / "command_L1.plist"));

  answers.rejectUnusable(
      [](const std::string&, const fs::path& entry) {
        return OVRunnerAnswers::isCommandFile(entry);
      },
      clock_);
  EXPECT_TRUE(fs::is_symlink(rejected("root") / "command_L1.plist"));
  EXPECT_EQ(ovTestReadFile(target), "<plist><dict/></plist>");
}

// The answer folders are looked at several times in every exchange and are nearly always empty:
// the record of stuck answers is read only once an answer is found that was not given up, and
// still keeps a stuck one out.
TEST_F(OVRunnerAnswersSweepTest, TheStuckRecordIsReadOnlyWhenAnAnswerWaits) {
  const fs::path record = OVStuckRunnerFiles::plistURL(home_.settings());
  const fs::path stuckAnswer = output("root") / "command_S1.plist";
  ovTestWriteFile(stuckAnswer, "<plist><dict/></plist>");
  OVStuckRunnerFiles(home_.settings()).note(stuckAnswer, "cannot be removed");
  ASSERT_TRUE(fs::exists(record));
  fs::remove(stuckAnswer);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The folder is watched, as a save puts a new file in the record's place.
  ASSERT_GE(::inotify_add_watch(watch, record.parent_path().c_str(), IN_OPEN), 0);
  auto recordOpened = [&] {
    alignas(inotify_event) char buffer[16 * 1024];
    bool opened = false;
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && record.filename() == event->name) opened = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opened;
  };

  OVRunnerAnswers answers(home_.settings());
  EXPECT_FALSE(answers.hasWaitingAnswers());
  EXPECT_TRUE(answers.waitingAnswers().empty());
  EXPECT_FALSE(answers.nextAnswer());
  EXPECT_FALSE(recordOpened());

  ovTestWriteFile(stuckAnswer, "<plist><dict/></plist>");
  OVStuckRunnerFiles(home_.settings()).note(stuckAnswer, "cannot be removed");
  (void)recordOpened();
  EXPECT_FALSE(answers.hasWaitingAnswers());
  EXPECT_TRUE(recordOpened());

  // An answer this object gave up is passed over without the record.
  fs::remove(stuckAnswer);
  const fs::path givenUp = output("root") / "command_G1.plist";
  ovTestWriteFile(givenUp, "<plist><dict/></plist>");
  answers.giveUp(givenUp, "cannot be removed");
  (void)recordOpened();
  EXPECT_FALSE(answers.hasWaitingAnswers());
  EXPECT_FALSE(answers.nextAnswer());
  EXPECT_FALSE(recordOpened());
  ::close(watch);
}

// A folder is listed again once it changed. One that changed just before a look is listed again
// at the next look even when its time did not move since, as a second change within one tick of
// the folder's clock leaves it.
TEST_F(OVRunnerAnswersSweepTest, AnAnswerWrittenAfterALookIsSeenByTheNextOne) {
  fs::create_directories(output("root"));
  fs::last_write_time(output("root"), fs::file_time_type::clock::now() - 1h);
  OVRunnerAnswers answers(home_.settings());
  EXPECT_FALSE(answers.hasWaitingAnswers());

  const fs::path first = output("root") / "command_A1.plist";
  ovTestWriteFile(first, "<plist><dict/></plist>");
  EXPECT_EQ(answers.waitingAnswers(), std::vector<fs::path>{first});

  const fs::file_time_type changed = fs::last_write_time(output("root"));
  const fs::path second = output("root") / "command_B1.plist";
  ovTestWriteFile(second, "<plist><dict/></plist>");
  fs::last_write_time(output("root"), changed);
  EXPECT_EQ(answers.waitingAnswers(), (std::vector<fs::path>{first, second}));
}
