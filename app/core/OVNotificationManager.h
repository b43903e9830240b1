#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/core/OVShellViews.h"
#include "foundation/platform/OVDesktopBus.h"

// Tidewell's banners, shown by the desktop's notification service over the session bus. A
// banner replaces the banner shown earlier under the same identifier. Failures are only
// logged. Used on the thread that drives the bus.
class OVNotificationManager : public OVNotifier {
 public:
  // Banners go over `bus`; without one, each banner is logged as failed.
  explicit OVNotificationManager(std::shared_ptr<OVDesktopBus> bus);
  OVNotificationManager(const OVNotificationManager&) = delete;
  OVNotificationManager& operator=(const OVNotificationManager&) = delete;

  void sendNotification(const std::string& title, const std::string& message,
                        const std::string& identifier) override;
  // A banner of its own, under a new random identifier (a UUID), that nothing replaces.
  void sendNotification(const std::string& title, const std::string& message);

  static void logDeliveredNotification(const std::string& title, const std::string& message,
                                       const std::string& identifier);

 private:
  struct Banner {
    std::string title;
    std::string message;
  };
  // What the manager knows of the banners of one identifier.
  struct Shown {
    // The service's id of the banner on show, which the next one replaces.
    uint32_t serviceId = 0;
    // A banner was sent and its id has not come back yet.
    bool awaitingId = false;
    // The newest banner that came in meanwhile; it is sent once the id is known, so that it
    // replaces the one on show instead of appearing beside it.
    std::optional<Banner> waiting;
  };

  void post(const std::string& identifier, Banner banner);

  std::shared_ptr<OVDesktopBus> bus_;
  std::map<std::string, Shown> shown_;
  // Replies that arrive after the manager has gone are dropped.
  std::shared_ptr<OVNotificationManager*> alive_;
};
