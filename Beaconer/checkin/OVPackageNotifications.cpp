#include "Beaconer/checkin/OVPackageNotifications.h"

#include <cerrno>

#include "foundation/log/OVLog.h"

OVPackageNotifications::OVPackageNotifications(std::shared_ptr<OVPackageSignalEmitter> emitter)
    : emitter_(std::move(emitter)) {}

void OVPackageNotifications::post(std::string_view name, const std::string& packageName,
                                  const std::string& bundleID) {
  OVLog::log(OVLogLevelDebug, "Post the notification %@ for \"%@\" (%@)", std::string(name),
             packageName, bundleID);
  if (!emitter_) return;
  OVError error;
  if (emitter_->emitSignal(name, packageName, bundleID, &error)) return;
  // An emitter that found no bus does not look again, and says so with ENOTCONN: a session
  // without a bus (a launch from a timer before any log-in) is said once, not once a package.
  const bool busKnownMissing = error.domain == kOVPOSIXErrorDomain && error.code == ENOTCONN;
  const bool saidBefore = failureSaid_.exchange(true);
  OVLog::log(busKnownMissing && saidBefore ? OVLogLevelDebug : OVLogLevelWarning,
             "The notification %@ was not sent: %@", std::string(name), error.description);
}
