#include "app/qt/OVSingleInstance.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "app/qt/tests/OVWidgetTestSupport.h"
#include "foundation/platform/OVLocalSocket.h"
#include "testsupport/OVTestHome.h"

namespace {

// A later launch runs in another process; here, on another thread, while the loop serves.
bool sendFromAnotherThread(const std::filesystem::path& socket, const char* request) {
  auto asked = std::async(std::launch::async, [socket, request] {
    return ovu_sendLocalMessage(socket, request, std::chrono::seconds(10), nullptr);
  });
  EXPECT_TRUE(ovu_waitFor(
      [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return asked.get();
}

bool askFromAnotherThread(const std::filesystem::path& socket) {
  auto asked = std::async(std::launch::async,
                          [socket] { return OVSingleInstance::askRunningInstanceToShow(socket); });
  EXPECT_TRUE(ovu_waitFor(
      [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return asked.get();
}

TEST(OVSingleInstanceTests, ALaterLaunchAsksTheRunningOneToShowItsWindow) {
  ovu_testApplication();
  OVTestHome home;
  std::filesystem::create_directories(home.dataFolder());
  const std::filesystem::path socket = OVSingleInstance::socketPath(home.settings());
  EXPECT_EQ(socket, home.dataFolder() / "Tidewell.instance");
  EXPECT_FALSE(askFromAnotherThread(socket));  // nobody runs yet

  // A socket a killed Tidewell left behind does not keep the next one from listening.
  ovu_listenLocalSocket(socket, nullptr);
  ASSERT_TRUE(std::filesystem::is_socket(socket));
  int shown = 0;
  OVSingleInstance instance;
  ASSERT_EQ(instance.claim(socket), OVSingleInstance::Claim::Ours);
  ASSERT_TRUE(instance.listen(socket, [&shown] { ++shown; }));
  EXPECT_TRUE(askFromAnotherThread(socket));
  ASSERT_TRUE(ovu_waitFor([&] { return shown == 1; }));
  EXPECT_TRUE(askFromAnotherThread(socket));
  ASSERT_TRUE(ovu_waitFor([&] { return shown == 2; }));
}

TEST(OVSingleInstanceTests, AnythingButTheRequestIsClosedUnheard) {
  ovu_testApplication();
  OVTestHome home;
  std::filesystem::create_directories(home.dataFolder());
  const std::filesystem::path socket = OVSingleInstance::socketPath(home.settings());
  int shown = 0;
  {
    OVSingleInstance instance;
    ASSERT_TRUE(instance.listen(socket, [&shown] { ++shown; }));
    // Only this user may connect.
    EXPECT_EQ(std::filesystem::status(socket).permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    // Each is answered by the connection's close, and none shows the window.
    for (const char* request : {"quit\n", "show", "show\nshow\n"}) {
      EXPECT_TRUE(sendFromAnotherThread(socket, request)) << request;
    }
    EXPECT_TRUE(askFromAnotherThread(socket));
    ASSERT_TRUE(ovu_waitFor([&] { return shown == 1; }));
  }
  // The socket goes with the instance that listened.
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(askFromAnotherThread(socket));
  EXPECT_EQ(shown, 1);
}

// The socket lives in the user's runtime folder, whose paths are short, when there is one.
TEST(OVSingleInstanceTests, TheSocketLivesInTheRuntimeFolderWhenThereIsOne) {
  OVTestHome home;
  EXPECT_EQ(OVSingleInstance::socketPath(home.settings()), home.dataFolder() / "Tidewell.instance");
  home.settings().runtimeRoot = home.path() / "run";
  const std::filesystem::path socket = OVSingleInstance::socketPath(home.settings());
  EXPECT_EQ(socket, home.path() / "run/com.orvane.tidewell/Tidewell.instance");
  EXPECT_EQ(OVSingleInstance::lockPath(socket),
            home.path() / "run/com.orvane.tidewell/Tidewell.instance.lock");
}

// Two launches close together: the lock, held for the instance's life, lets only one run,
// also where the socket cannot be made; the lock goes with the instance.
TEST(OVSingleInstanceTests, OnlyOneLaunchHoldsTheInstanceWhateverIsAtTheSocketsPath) {
  ovu_testApplication();
  OVTestHome home;
  const std::filesystem::path deep =
      home.path() / std::string(60, 'd') / std::string(60, 'e') / "Tidewell.instance";
  const std::filesystem::path folderInTheWay = home.path() / "run/Tidewell.instance";
  std::filesystem::create_directories(folderInTheWay);
  for (const std::filesystem::path& socket :
       {home.path() / "ok/Tidewell.instance", deep, folderInTheWay}) {
    SCOPED_TRACE(socket.string());
    {
      OVSingleInstance first;
      ASSERT_EQ(first.claim(socket), OVSingleInstance::Claim::Ours);
      if (socket != folderInTheWay) {
        EXPECT_EQ(std::filesystem::status(socket.parent_path()).permissions(),
                  std::filesystem::perms::owner_all);
      }
      const bool listening = first.listen(socket, [] {});
      EXPECT_EQ(listening, socket != deep && socket != folderInTheWay);
      OVSingleInstance second;
      EXPECT_EQ(second.claim(socket), OVSingleInstance::Claim::Another);
    }
    OVSingleInstance next;
    EXPECT_EQ(next.claim(socket), OVSingleInstance::Claim::Ours);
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
    ASSERT_TRUE(instance.listen(socket, [] {}));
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
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(taken.size(), 1u);
    EXPECT_GE(waited, OVSingleInstance::kAnswerLimit);
    EXPECT_LT(waited, OVSingleInstance::kAnswerLimit + std::chrono::seconds(20));
    EXPECT_TRUE(asked.get());  // it reached a listener, which took the request
  }
}

}  // namespace
