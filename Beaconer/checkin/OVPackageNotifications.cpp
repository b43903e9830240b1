#include "Beaconer/checkin/OVPackageNotifications.h"

#include "foundation/log/OVLog.h"

OVPackageNotifications::OVPackageNotifications(std::shared_ptr<OVPackageSignalEmitter> emitter)
    : emitter_(std::move(emitter)) {}

void OVPackageNotifications::post(std::string_view name, const std::string& packageName,
                                  const std::string& bundleID) {
  OVLog::log(OVLogLevelDebug, "Post the notification %@ for \"%@\" (%@)", std::string(name),
             packageName, bundleID);
  if (!emitter_) return;
  OVError error;
  if (!emitter_->emitSignal(name, packageName, bundleID, &error)) {
    OVLog::log(OVLogLevelWarning, "The notification %@ was not sent: %@", std::string(name),
               error.description);
  }
}
