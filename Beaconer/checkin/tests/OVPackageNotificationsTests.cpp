// The package notifications over a real session-bus emitter whose bus is not there.
#include "Beaconer/checkin/OVPackageNotifications.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/platform/OVPackageSignals.h"
#include "testsupport/OVTestHome.h"

// A launch started by a timer before anyone logs in has no session bus: it says so once, not
// once for each notification of each package.
TEST(OVPackageNotifications, AMissingSessionBusIsSaidOnceAtWarning) {
  OVTestHome home;
  OVConsoleRecorder console;
  const std::string address = "unix:path=" + (home.path() / "no-bus-here").string();
  OVPackageNotifications notifications(ovu_sessionBusSignalEmitter(address));
  for (int i = 0; i < 3; ++i) {
    notifications.post(kOVPackageDownloadingSignal, "Tool", "com.example.tool");
    notifications.post(kOVPackageInstallationStartedSignal, "Tool", "com.example.tool");
  }
  EXPECT_EQ(console.count("Warning: The notification "), 1u)
      << ::testing::PrintToString(console.lines());
  EXPECT_TRUE(
      console.contains("Warning: The notification OVOVPDownloadingNotificationName was "
                       "not sent: No session bus"));
}

// Stands in for a session bus that refuses each signal, with the errors given in turn.
class RefusingSignalEmitter : public OVPackageSignalEmitter {
 public:
  explicit RefusingSignalEmitter(std::vector<std::pair<long, std::string>> refusals)
      : refusals_(std::move(refusals)) {}

  bool emitSignal(std::string_view, const std::string&, const std::string&,
                  OVError* error) override {
    const auto& [code, why] = refusals_[next_++ % refusals_.size()];
    ovu_setError(error, kOVPOSIXErrorDomain, code, why);
    return false;
  }

 private:
  std::vector<std::pair<long, std::string>> refusals_;
  size_t next_ = 0;
};

// Only a bus known missing goes quiet once a failure was said: a signal the bus refused is said
// at Warning every time, after the first failure and after a missing bus alike.
TEST(OVPackageNotifications, ARefusedSignalIsSaidAtWarningAfterEarlierFailures) {
  OVConsoleRecorder console;
  OVPackageNotifications notifications(std::make_shared<RefusingSignalEmitter>(
      std::vector<std::pair<long, std::string>>{{EACCES, "Access denied by the bus"},
                                                {ENOTCONN, "No session bus"},
                                                {EACCES, "Access denied by the bus"},
                                                {ENOTCONN, "No session bus"},
                                                {EACCES, "Access denied by the bus"}}));
  for (int i = 0; i < 5; ++i) {
    notifications.post(kOVPackageDownloadingSignal, "Tool", "com.example.tool");
  }
  EXPECT_EQ(console.count("Warning: The notification OVOVPDownloadingNotificationName was not "
                          "sent: Access denied by the bus"),
            3u)
      << ::testing::PrintToString(console.lines());
  EXPECT_FALSE(
      console.contains("Warning: The notification OVOVPDownloadingNotificationName was "
                       "not sent: No session bus"));
}
