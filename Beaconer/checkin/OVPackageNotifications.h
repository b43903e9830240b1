#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/platform/OVPackageSignals.h"

// Tells Tidewell how a package fares: each notification is logged and sent as a package signal
// on the session bus. Without a bus, or with no emitter at all, it is only logged, and the
// work that posted it goes on; a missing bus is said once at Warning, the notifications it
// then costs at Debug.
class OVPackageNotifications {
 public:
  explicit OVPackageNotifications(std::shared_ptr<OVPackageSignalEmitter> emitter);

  // Posts the notification `name` (one of the package signal members) for a package.
  void post(std::string_view name, const std::string& packageName, const std::string& bundleID);

 private:
  std::shared_ptr<OVPackageSignalEmitter> emitter_;
  // Set by the first failure said at Warning; notifications are posted from the check-in
  // queue's workers.
  std::atomic<bool> failureSaid_{false};
};
