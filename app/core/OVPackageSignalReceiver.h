#pragma once

#include <memory>

#include "app/core/OVShellViews.h"
#include "foundation/platform/OVDesktopBus.h"

// Beaconer's package progress signals (OVPackageSignals.h), received on the session bus and handed
// on as package progress notifications: the signal's member is the notification's name, its two
// texts the package's name and bundle identifier (an empty text counts as missing).
class OVPackageSignalReceiver : public OVPackageProgressSource {
 public:
  explicit OVPackageSignalReceiver(std::shared_ptr<OVDesktopBus> bus);

  // Subscribes on the bus; without a bus, or when the bus refuses, that is logged and nothing
  // arrives.
  void observe(OVPackageProgressHandler handler) override;

 private:
  std::shared_ptr<OVDesktopBus> bus_;
};
