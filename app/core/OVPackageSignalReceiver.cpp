/*
 * Turns package signals from the session bus into calls of the handler, with the signal's texts
 * packed into a keyed map.
 */
#include "app/core/OVPackageSignalReceiver.h"

#include <map>
#include <string>

#include "app/core/OVAppShell.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVPackageSignals.h"

OVPackageSignalReceiver::OVPackageSignalReceiver(std::shared_ptr<OVDesktopBus> bus)
    : bus_(std::move(bus)) {}

void OVPackageSignalReceiver::observe(OVPackageProgressHandler handler) {
  if (!bus_) {
    OVLog::log(OVLogLevelError, "Package progress is not shown: no session bus");
    return;
  }
  OVError error;
  const bool subscribed = bus_->observeSignals(
      kOVPackageSignalsObjectPath, kOVPackageSignalsInterface,
      [handler](const std::string& member, const std::string& name, const std::string& bundleID) {
        std::map<std::string, std::string> info;
        // A signal with a name but an empty bundle identifier gives a map with one key; two empty
        // texts still reach the handler, with an empty map.
        if (!name.empty()) info[kOVPackageNameKey] = name;
        if (!bundleID.empty()) info[kOVPackageBundleIDKey] = bundleID;
        handler(member, info);
      },
      &error);
  if (!subscribed) OVLog::log(OVLogLevelError, "Package progress is not shown: %@", error);
}
