#include "app/qt/OVSingleInstance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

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

  // A socket file a crashed Tidewell left behind does not keep the next one from listening.
  std::ofstream(socket) << "stale";
  int shown = 0;
  OVSingleInstance instance;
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

}  // namespace
