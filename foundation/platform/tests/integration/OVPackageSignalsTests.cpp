/*
 * Checks package signals end to end over D-Bus: an emitter sends to a private bus and a listener
 * on the same address hands back what arrived. The second test covers the failures, an address
 * with no bus behind it and text that D-Bus cannot carry.
 */
#include "foundation/platform/OVPackageSignals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/base/OVErrorCodes.h"
#include "testsupport/OVPrivateBus.h"

namespace {

using namespace std::chrono_literals;

TEST(OVPackageSignalsTest, ASignalReachesAListenerOnAPrivateBus) {
  OVPrivateBus bus;
  // The listener comes before the first emit because D-Bus keeps no signals for a connection that
  // subscribes later.
  OVPackageSignalListener listener(bus.address());
  std::unique_ptr<OVPackageSignalEmitter> emitter = ovu_sessionBusSignalEmitter(bus.address());
  OVError error;
  ASSERT_TRUE(
      emitter->emitSignal(kOVPackageDownloadingSignal, "Editor", "com.example.editor", &error))
      << error.description;
  // Emitted from another thread on the same connection, as the check-in queue does.
  std::thread([&] {
    EXPECT_TRUE(emitter->emitSignal(kOVPackageInstallationFailedSignal, "Ünïcode name", "com.x"));
  }).join();

  auto received = listener.waitFor(2, 30s);
  // Fatal on a mismatch, since the lines below index both entries.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].member, "OVOVPDownloadingNotificationName");
  EXPECT_EQ(received[0].name, "Editor");
  EXPECT_EQ(received[0].bundleID, "com.example.editor");
  EXPECT_EQ(received[1].member, "OVOVPInstallationFailedNotificationName");
  EXPECT_EQ(received[1].name, "Ünïcode name");
}

TEST(OVPackageSignalsTest, WithoutABusOrWithTextTheBusRefusesTheSignalFails) {
  auto nowhere = ovu_sessionBusSignalEmitter("unix:path=/nonexistent/ov-no-bus");
  OVError error;
  EXPECT_FALSE(nowhere->emitSignal(kOVPackageDownloadingSignal, "A", "com.a", &error));
  EXPECT_EQ(error.domain, kOVPOSIXErrorDomain);
  // Failing once, it does not try again for every signal.
  EXPECT_FALSE(nowhere->emitSignal(kOVPackageDownloadingSignal, "A", "com.a"));

  OVPrivateBus bus;
  auto emitter = ovu_sessionBusSignalEmitter(bus.address());
  // The byte 0xff occurs in no UTF-8 text, and D-Bus strings must be UTF-8. The next call shows
  // that this refusal leaves the emitter usable.
  EXPECT_FALSE(emitter->emitSignal(kOVPackageDownloadingSignal, "bad \xff text", "com.a", &error));
  EXPECT_TRUE(emitter->emitSignal(kOVPackageDownloadingSignal, "good", "com.a"));
}

}  // namespace
