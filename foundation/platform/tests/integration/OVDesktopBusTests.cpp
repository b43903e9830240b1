#include "foundation/platform/OVDesktopBus.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVErrorCodes.h"
#include "testsupport/OVFakeNotificationService.h"

namespace {

using namespace std::chrono_literals;

// These tests run on a session bus of their own (dbus-run-session), which a bus opened without
// an address joins, as the application joins the user's.

// Drives `bus` as an event loop would until `done` holds or thirty seconds have passed.
template <class Predicate>
bool pumpUntil(OVDesktopBus& bus, Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    OVError error;
    if (!bus.wait(100ms, &error)) {
      ADD_FAILURE() << error.description;
      return false;
    }
  }
  return true;
}

TEST(OVDesktopBusTest, ABannerNamingAnEarlierIdReplacesIt) {
  OVFakeNotificationService service;
  OVError error;
  auto bus = OVDesktopBus::open(std::nullopt, &error);
  ASSERT_NE(bus, nullptr) << error.description;

  std::vector<uint32_t> ids;
  auto collect = [&](std::optional<uint32_t> id, const OVError& failure) {
    EXPECT_TRUE(id) << failure.description;
    ids.push_back(id.value_or(0));
  };
  ASSERT_TRUE(bus->notify(
      {"Tidewell", 0, "Downloading", "Editor is being downloaded", "app-icon", "org.example.app"},
      collect));
  ASSERT_TRUE(pumpUntil(*bus, [&] { return ids.size() == 1; }));
  ASSERT_TRUE(bus->notify({"Tidewell", ids[0], "Installing", "Editor is being installed", "", ""},
                          collect));
  ASSERT_TRUE(
      bus->notify({"Tidewell", 0, "Downloading", "Ünïcode is being downloaded", "", ""}, collect));
  ASSERT_TRUE(pumpUntil(*bus, [&] { return ids.size() == 3; }));

  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_NE(ids[2], ids[0]);
  auto shown = service.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "Installing");
  EXPECT_EQ(shown[0].body, "Editor is being installed");
  EXPECT_EQ(shown[0].appName, "Tidewell");
  EXPECT_EQ(shown[1].body, "Ünïcode is being downloaded");
  // The icon and the desktop-entry hint travel when given, and no hint goes out when not.
  auto calls = service.waitForCalls(3, 0ms);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].appIcon, "app-icon");
  EXPECT_EQ(calls[0].desktopEntry, "org.example.app");
  EXPECT_EQ(calls[1].appIcon, "");
  EXPECT_EQ(calls[1].desktopEntry, "");
}

TEST(OVDesktopBusTest, ARefusedOrUnanswerableBannerReportsTheReason) {
  auto bus = OVDesktopBus::open(std::nullopt);
  ASSERT_NE(bus, nullptr);

  // No notification service on the bus at all.
  std::optional<OVError> failure;
  ASSERT_TRUE(bus->notify({"Tidewell", 0, "Title", "Body", "", ""},
                          [&](std::optional<uint32_t> id, const OVError& error) {
                            EXPECT_FALSE(id);
                            failure = error;
                          }));
  ASSERT_TRUE(pumpUntil(*bus, [&] { return failure.has_value(); }));
  EXPECT_EQ(failure->domain, kOVPOSIXErrorDomain);
  EXPECT_NE(failure->description.find("org.freedesktop.DBus.Error.ServiceUnknown"),
            std::string::npos)
      << failure->description;

  // A text that is not UTF-8 never leaves.
  OVError error;
  EXPECT_FALSE(bus->notify(
      {"Tidewell", 0, "bad \xff", "Body", "", ""},
      [](auto, const auto&) { ADD_FAILURE() << "no reply expected"; }, &error));

  OVFakeNotificationService service;
  service.refuseCalls();
  failure.reset();
  ASSERT_TRUE(
      bus->notify({"Tidewell", 0, "Title", "Body", "", ""},
                  [&](std::optional<uint32_t>, const OVError& refused) { failure = refused; }));
  ASSERT_TRUE(pumpUntil(*bus, [&] { return failure.has_value(); }));
  EXPECT_NE(failure->description.find("refused"), std::string::npos);
}

// The resident pages of libsystemd in this process, in KiB.
long libsystemdResidentKiB() {
  std::ifstream maps("/proc/self/smaps");
  long resident = 0;
  bool inLibsystemd = false;
  for (std::string line; std::getline(maps, line);) {
    const bool mapping = !line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                         line.find('-') < line.find(' ');
    if (mapping) inLibsystemd = line.find("/libsystemd.so") != std::string::npos;
    if (inLibsystemd && line.rfind("Rss:", 0) == 0) resident += std::atol(line.c_str() + 4);
  }
  return resident;
}

// A session that names no bus and has none in its runtime folder has no session bus: the error
// says so as sd-bus does (no such file), without sd-bus's pages brought into memory to learn it.
TEST(OVDesktopBusTest, ASessionWithoutABusIsAnErrorToldWithoutSdBus) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> sessionAddress =
      address ? std::optional<std::string>(address) : std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> sessionRuntime =
      runtime ? std::optional<std::string>(runtime) : std::nullopt;
  char folder[] = "/tmp/ov-no-bus.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", folder, 1);

  const long before = libsystemdResidentKiB();
  OVError error;
  EXPECT_EQ(OVDesktopBus::open(std::nullopt, &error), nullptr);
  const long after = libsystemdResidentKiB();
  EXPECT_EQ(error.domain, kOVPOSIXErrorDomain);
  EXPECT_EQ(error.code, ENOENT) << error.description;
  EXPECT_LT(after - before, 64) << "sd-bus was asked: libsystemd grew from " << before << " to "
                                << after << " KiB";

  if (sessionAddress) ::setenv("DBUS_SESSION_BUS_ADDRESS", sessionAddress->c_str(), 1);
  if (sessionRuntime) {
    ::setenv("XDG_RUNTIME_DIR", sessionRuntime->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ::rmdir(folder);
}

TEST(OVDesktopBusTest, NoBusIsAnError) {
  OVError error;
  EXPECT_EQ(OVDesktopBus::open("unix:path=/nonexistent/ov-no-bus", &error), nullptr);
  EXPECT_EQ(error.domain, kOVPOSIXErrorDomain);
}

}  // namespace
