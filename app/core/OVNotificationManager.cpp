/*
 * Sends banners to the desktop and keeps one entry per identifier, so that a later banner can
 * replace the earlier one. A banner goes out at once unless the identifier still awaits its
 * service id; then it is parked in the entry. The reply stores the id and posts the parked banner,
 * which starts the same cycle again.
 */
#include "app/core/OVNotificationManager.h"

#include <cerrno>

#include "foundation/base/OVErrorCodes.h"
#include "foundation/crypto/OVUUID.h"
#include "foundation/log/OVLog.h"

namespace {

constexpr const char* kAppName = "Tidewell";
// The installed desktop entry and the icon of the theme share the bundle identifier's name.
constexpr const char* kDesktopEntry = "com.orvane.tidewell";

}  // namespace

OVNotificationManager::OVNotificationManager(std::shared_ptr<OVDesktopBus> bus)
    : bus_(std::move(bus)), alive_(std::make_shared<OVNotificationManager*>(this)) {
  OVLog::log(OVLogLevelDebug, "NotificationManager uses the desktop notification service");
}

void OVNotificationManager::logDeliveredNotification(const std::string& title,
                                                     const std::string& message,
                                                     const std::string& identifier) {
  OVLog::log(OVLogLevelDebug, "Local Notification delivered (ID: %@, title: %@, message: %@)",
             identifier, title, message);
}

void OVNotificationManager::sendNotification(const std::string& title, const std::string& message,
                                             const std::string& identifier) {
  // A new identifier gets a fresh entry here, with service id 0 and nothing awaited.
  Shown& shown = shown_[identifier];
  if (shown.awaitingId) {
    // One slot is enough, as the newest wins: if B and C arrive while A awaits its id, C
    // overwrites B, and only C follows A.
    shown.waiting = Banner{title, message};
    return;
  }
  post(identifier, Banner{title, message});
}

void OVNotificationManager::sendNotification(const std::string& title, const std::string& message) {
  sendNotification(title, message, ovu_newUUIDString());
}

void OVNotificationManager::post(const std::string& identifier, Banner banner) {
  Shown& shown = shown_[identifier];
  OVError error;
  if (!bus_) {
    ovu_setError(&error, kOVPOSIXErrorDomain, ENOTCONN, "No session bus");
    OVLog::log(OVLogLevelDebug, "error: addNotificationRequest - %@", error.description);
    return;
  }
  // The reply holds the manager weakly; once alive_ is destroyed with it, lock() fails and the
  // entry is not touched.
  std::weak_ptr<OVNotificationManager*> alive = alive_;
  auto reply = [alive, identifier, banner](std::optional<uint32_t> id, const OVError& failure) {
    auto manager = alive.lock();
    if (!manager) return;
    OVNotificationManager& self = **manager;
    Shown& entry = self.shown_[identifier];
    entry.awaitingId = false;
    if (id) {
      entry.serviceId = *id;
      logDeliveredNotification(banner.title, banner.message, identifier);
    } else {
      OVLog::log(OVLogLevelDebug, "error: addNotificationRequest - %@", failure.description);
    }
    // A parked banner goes out after a failure too, using whatever service id the entry had
    // before.
    if (entry.waiting) {
      Banner next = std::move(*entry.waiting);
      // Emptied before posting, or the next reply would find the same banner and send it again.
      entry.waiting.reset();
      self.post(identifier, std::move(next));
    }
  };
  if (!bus_->notify(
          {kAppName, shown.serviceId, banner.title, banner.message, kDesktopEntry, kDesktopEntry},
          reply, &error)) {
    OVLog::log(OVLogLevelDebug, "error: addNotificationRequest - %@", error.description);
    return;
  }
  // Set only once the bus has taken the banner; after a refusal it stays false, so the next banner
  // is sent rather than parked.
  shown.awaitingId = true;
}
