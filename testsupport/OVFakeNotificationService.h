#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/OVBusThread.h"

// The desktop's notification service (org.freedesktop.Notifications) as tests need it, on a
// bus of the test's own, answering from a thread of its own. It keeps the banners on show: a
// banner that names an id it showed replaces that banner under the same id.
class OVFakeNotificationService {
 public:
  struct Banner {
    uint32_t id = 0;
    uint32_t replacesId = 0;
    std::string appName;
    std::string summary;
    std::string body;
    std::string appIcon;
    // The "desktop-entry" hint; empty when the call had none.
    std::string desktopEntry;
  };

  // Takes the service's name on the bus at `address`, by default the session bus the test runs
  // on; throws std::runtime_error when it cannot.
  explicit OVFakeNotificationService(const std::optional<std::string>& address = std::nullopt);
  ~OVFakeNotificationService();
  OVFakeNotificationService(const OVFakeNotificationService&) = delete;
  OVFakeNotificationService& operator=(const OVFakeNotificationService&) = delete;

  // Waits until `count` Notify calls have arrived or `limit` has passed; gives those received.
  std::vector<Banner> waitForCalls(size_t count, std::chrono::milliseconds limit);
  // The banners on show, oldest first.
  std::vector<Banner> shown() const;
  // Refuses every later call with an error.
  void refuseCalls();

  // Called on the service's thread for each Notify call; answers the banner's id, or 0 to refuse.
  uint32_t receive(Banner banner);

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Banner> calls_;
  std::vector<Banner> shown_;
  uint32_t lastId_ = 0;
  bool refusing_ = false;
  std::unique_ptr<OVBusThread> serving_;
};
