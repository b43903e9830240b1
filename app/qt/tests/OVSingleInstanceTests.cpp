#include "app/qt/OVSingleInstance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "app/qt/tests/OVWidgetTestSupport.h"
#include "foundation/platform/OVFileDescriptor.h"
#include "foundation/platform/OVLocalSocket.h"
#include "testsupport/OVTestHome.h"

namespace {

// A later launch runs in another process; here, on another thread, while the loop serves.
bool sendFromAnotherThread(const std::filesystem::path& socket, const char* request) {
  auto asked = std::async(std::launch::async, [socket, request] {
    return ovu_sendLocalMessage(socket, request, std::chrono::seconds(30), nullptr);
  });
  EXPECT_TRUE(ovu_waitFor(
      [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return asked.get();
}

bool askFromAnotherThread(const std::filesystem::path& socket, bool toQuit = false) {
  auto asked = std::async(std::launch::async, [socket, toQuit] {
    return toQuit ? OVSingleInstance::askRunningInstanceToQuit(socket)
                  : OVSingleInstance::askRunningInstanceToShow(socket);
  });
  EXPECT_TRUE(ovu_waitFor(
      [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return asked.get();
}

// A later launch asks the running one to show its window; `tidewell --quit` asks it to quit.
TEST(OVSingleInstanceTests, ALaterLaunchAsksTheRunningOneToShowItsWindowOrToQuit) {
  ovu_testApplication();
  OVTestHome home;
  std::filesystem::create_directories(home.dataFolder());
  const std::filesystem::path socket = OVSingleInstance::socketPath(home.settings());
  EXPECT_EQ(socket, home.dataFolder() / "Tidewell.instance");
  EXPECT_FALSE(askFromAnotherThread(socket));  // nobody runs yet
  EXPECT_FALSE(askFromAnotherThread(socket, /*toQuit=*/true));

  // A socket a killed Tidewell left behind does not keep the next one from listening.
  ovu_listenLocalSocket(socket, nullptr);
  ASSERT_TRUE(std::filesystem::is_socket(socket));
  int shown = 0;
  int quit = 0;
  OVSingleInstance instance;
  ASSERT_EQ(instance.claim(OVSingleInstance::lockPath(home.settings())),
            OVSingleInstance::Claim::Ours);
  ASSERT_TRUE(instance.listen(socket, {[&shown] { ++shown; }, [&quit] { ++quit; }}));
  EXPECT_TRUE(askFromAnotherThread(socket));
  ASSERT_TRUE(ovu_waitFor([&] { return shown == 1; }));
  EXPECT_TRUE(askFromAnotherThread(socket));
  ASSERT_TRUE(ovu_waitFor([&] { return shown == 2; }));
  EXPECT_TRUE(askFromAnotherThread(socket, /*toQuit=*/true));
  ASSERT_TRUE(ovu_waitFor([&] { return quit == 1; }));
  EXPECT_EQ(shown, 2);
}

TEST(OVSingleInstanceTests, AnythingButTheRequestIsClosedUnheard) {
  ovu_testApplication();
  OVTestHome home;
  std::filesystem::create_directories(home.dataFolder());
  const std::filesystem::path socket = OVSingleInstance::socketPath(home.settings());
  int shown = 0;
  int quit = 0;
  {
    OVSingleInstance instance;
    ASSERT_TRUE(instance.listen(socket, {[&shown] { ++shown; }, [&quit] { ++quit; }}));
    // Only this user may connect.
    EXPECT_EQ(std::filesystem::status(socket).permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    // Each is answered by the connection's close, and none shows the window.
    for (const char* request : {"hide\n", "show", "quit", "show\nshow\n", "quit\nshow\n"}) {
      EXPECT_TRUE(sendFromAnotherThread(socket, request)) << request;
    }
    EXPECT_TRUE(askFromAnotherThread(socket));
    ASSERT_TRUE(ovu_waitFor([&] { return shown == 1; }));
  }
  // The socket goes with the instance that listened.
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(askFromAnotherThread(socket));
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(quit, 0);
}

// The socket lives in the user's runtime folder, whose paths are short, when there is one; the
// lock stays in the data folder, where every launch for the home looks, whatever its
// environment.
TEST(OVSingleInstanceTests, TheSocketFollowsTheRuntimeFolderAndTheLockStaysInTheDataFolder) {
  OVTestHome home;
  const std::filesystem::path lock = home.dataFolder() / "Tidewell.instance.lock";
  EXPECT_EQ(OVSingleInstance::socketPath(home.settings()), home.dataFolder() / "Tidewell.instance");
  EXPECT_EQ(OVSingleInstance::lockPath(home.settings()), lock);
  home.settings().runtimeRoot = home.path() / "run";
  EXPECT_EQ(OVSingleInstance::socketPath(home.settings()),
            home.path() / "run/com.orvane.tidewell/Tidewell.instance");
  EXPECT_EQ(OVSingleInstance::lockPath(home.settings()), lock);
}

// Two launches for one home, one with a runtime folder and one without (su, sudo -u, a stripped
// environment): the second finds the first's lock, and through it the first's socket. A data
// folder an earlier version left open to others is made private.
TEST(OVSingleInstanceTests, LaunchesOfDifferentEnvironmentsFindOneLockAndTheRunningOne) {
  ovu_testApplication();
  OVTestHome home;
  std::filesystem::create_directories(home.dataFolder());
  std::filesystem::permissions(home.dataFolder(), std::filesystem::perms::all);
  OVSettings withRuntime = home.settings();
  withRuntime.runtimeRoot = home.path() / "run";
  std::filesystem::create_directory(withRuntime.runtimeRoot);
  const OVSettings& without = home.settings();
  const std::filesystem::path socket = OVSingleInstance::socketPath(withRuntime);
  const std::filesystem::path ownSocket = OVSingleInstance::socketPath(without);
  ASSERT_NE(socket, ownSocket);

  int shown = 0;
  {
    OVSingleInstance first;
    ASSERT_EQ(first.claim(OVSingleInstance::lockPath(withRuntime)), OVSingleInstance::Claim::Ours);
    EXPECT_EQ(std::filesystem::status(home.dataFolder()).permissions(),
              std::filesystem::perms::owner_all);
    ASSERT_TRUE(first.listen(socket, {[&shown] { ++shown; }, {}}));

    OVSingleInstance second;
    EXPECT_EQ(second.claim(OVSingleInstance::lockPath(without)), OVSingleInstance::Claim::Another);
    const std::filesystem::path running =
        OVSingleInstance::runningSocket(OVSingleInstance::lockPath(without), ownSocket);
    EXPECT_EQ(running, socket);
    EXPECT_TRUE(askFromAnotherThread(running));
    ASSERT_TRUE(ovu_waitFor([&] { return shown == 1; }));
  }
  // Once it has ended, the lock file names no socket.
  EXPECT_EQ(OVSingleInstance::runningSocket(OVSingleInstance::lockPath(without), ownSocket),
            ownSocket);
}

// Only a socket of a Tidewell, named whole on one line by this user's lock file, is asked.
TEST(OVSingleInstanceTests, TheLockFileNamesNothingButATidewellSocket) {
  OVTestHome home;
  const std::filesystem::path lock = OVSingleInstance::lockPath(home.settings());
  const std::filesystem::path own = home.path() / "own/Tidewell.instance";
  const std::filesystem::path named = home.path() / "run/Tidewell.instance";
  struct Case {
    std::string note;
    std::filesystem::path asked;
  };
  const Case cases[] = {
      {named.string() + "\n", named},
      {"", own},
      {named.string(), own},  // cut short
      {"run/Tidewell.instance\n", own},
      {(home.path() / "run/other.socket").string() + "\n", own},
      {named.string() + "\n" + named.string() + "\n", own},
      {std::string(300, '/') + "Tidewell.instance\n", own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    ovTestWriteFile(lock, c.note);
    EXPECT_EQ(OVSingleInstance::runningSocket(lock, own), c.asked);
  }
  std::filesystem::remove(lock);
  EXPECT_EQ(OVSingleInstance::runningSocket(lock, own), own);
  const std::filesystem::path elsewhere = home.path() / "elsewhere.lock";
  ovTestWriteFile(elsewhere, named.string() + "\n");
  std::filesystem::create_symlink(elsewhere, lock);
  EXPECT_EQ(OVSingleInstance::runningSocket(lock, own), own);
}

// Where others could write into the data folder before it was made private, they may have made
// the lock file and hold it: such a file keeps no launch from running, nor does it say where to
// send a request. The folder is this user's and private by then, so the file is replaced.
TEST(OVSingleInstanceTests, ALockFileOfAnotherUserIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  constexpr uid_t kOtherUser = 65534;
  ovu_testApplication();
  struct Case {
    mode_t mode;
    bool held;
  };
  for (const Case& c : {Case{0666, true}, Case{0600, false}}) {
    SCOPED_TRACE(c.held ? "0666, held" : "0600");
    OVTestHome home;
    std::filesystem::create_directories(home.dataFolder());
    std::filesystem::permissions(home.dataFolder(), std::filesystem::perms::all);
    const std::filesystem::path lock = OVSingleInstance::lockPath(home.settings());
    const std::filesystem::path planted = home.path() / "planted/Tidewell.instance";
    ovTestWriteFile(lock, planted.string() + "\n");
    ASSERT_EQ(::chmod(lock.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(lock.c_str(), kOtherUser, kOtherUser), 0);
    OVFileDescriptor holder(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder);
    if (c.held) {
      ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    }

    const std::filesystem::path own = OVSingleInstance::socketPath(home.settings());
    EXPECT_EQ(OVSingleInstance::runningSocket(lock, own), own);
    OVConsoleRecorder console;
    OVSingleInstance instance;
    EXPECT_EQ(instance.claim(lock), OVSingleInstance::Claim::Ours);
    EXPECT_TRUE(console.contains("Not trusting the lock file " + lock.string()));
    EXPECT_EQ(std::filesystem::status(home.dataFolder()).permissions(),
              std::filesystem::perms::owner_all);
    struct stat status {};
    ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    OVSingleInstance later;
    EXPECT_EQ(later.claim(lock), OVSingleInstance::Claim::Another);
  }
}

// Two launches close together: the lock, held for the instance's life, lets only one run,
// also where the socket cannot be made; the lock goes with the instance. The socket's folder is
// private.
TEST(OVSingleInstanceTests, OnlyOneLaunchHoldsTheInstanceWhateverIsAtTheSocketsPath) {
  ovu_testApplication();
  OVTestHome home;
  const std::filesystem::path lock = OVSingleInstance::lockPath(home.settings());
  const std::filesystem::path deep =
      home.path() / std::string(60, 'd') / std::string(60, 'e') / "Tidewell.instance";
  const std::filesystem::path folderInTheWay = home.path() / "run/Tidewell.instance";
  std::filesystem::create_directories(folderInTheWay);
  for (const std::filesystem::path& socket :
       {home.path() / "ok/Tidewell.instance", deep, folderInTheWay}) {
    SCOPED_TRACE(socket.string());
    {
      OVSingleInstance first;
      ASSERT_EQ(first.claim(lock), OVSingleInstance::Claim::Ours);
      const bool listening = first.listen(socket, {});
      EXPECT_EQ(listening, socket != deep && socket != folderInTheWay);
      EXPECT_EQ(std::filesystem::status(socket.parent_path()).permissions(),
                std::filesystem::perms::owner_all);
      OVSingleInstance second;
      EXPECT_EQ(second.claim(lock), OVSingleInstance::Claim::Another);
    }
    OVSingleInstance next;
    EXPECT_EQ(next.claim(lock), OVSingleInstance::Claim::Ours);
  }
  EXPECT_TRUE(std::filesystem::is_directory(folderInTheWay));
}

// An instance that ends leaves a socket made by another since in place.
TEST(OVSingleInstanceTests, AnEndingInstanceRemovesOnlyItsOwnSocket) {
  ovu_testApplication();
  OVTestHome home;
  const std::filesystem::path socket = home.path() / "Tidewell.instance";
  OVLocalListener replacement;
  {
    OVSingleInstance instance;
    ASSERT_TRUE(instance.listen(socket, {}));
    std::filesystem::remove(socket);
    replacement = ovu_listenLocalSocket(socket, nullptr);
    ASSERT_TRUE(replacement);
  }
  EXPECT_TRUE(std::filesystem::is_socket(socket));
}

// A running Tidewell that takes the connection but never answers (silent, or sending bytes
// without ever closing) holds a later launch up for the answer limit only.
TEST(OVSingleInstanceTests, ALaterLaunchGivesUpOnAnInstanceThatNeverAnswers) {
  OVTestHome home;
  const std::filesystem::path socket = home.path() / "Tidewell.instance";
  OVLocalListener listener = ovu_listenLocalSocket(socket, nullptr);
  ASSERT_TRUE(listener);
  for (bool chatty : {false, true}) {
    SCOPED_TRACE(chatty ? "chatty" : "silent");
    const auto started = std::chrono::steady_clock::now();
    auto asked = std::async(std::launch::async, [socket] {
      return OVSingleInstance::askRunningInstanceToShow(socket);
    });
    std::vector<OVFileDescriptor> taken;
    while (asked.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
      if (OVFileDescriptor connection = ovu_acceptLocalConnection(listener.descriptor.get())) {
        taken.push_back(std::move(connection));
      }
      // The asker may have given up just now: a failed send is no matter.
      if (chatty && !taken.empty()) (void)::send(taken.back().get(), "x", 1, MSG_NOSIGNAL);
    }
    // It gave up while the running one still held the connection open.
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(taken.size(), 1u);
    EXPECT_GE(waited, OVSingleInstance::kAnswerLimit);
    EXPECT_TRUE(asked.get());  // it reached a listener, which took the request
  }
}

}  // namespace
