#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "foundation/base/OVPlistValue.h"

// The small interfaces through which Tidewell's shell logic drives what the user sees and
// hears from the system. The toolkit implements them; tests implement them with recorders.
// Every call is made on the application's main thread.

enum class OVWindowKind { Main, About };
// Tells one window apart from another of the same kind; never 0.
using OVWindowId = uint64_t;

// The application's windows and its lifetime.
class OVWindows {
 public:
  virtual ~OVWindows() = default;
  // Brings the application to the front, ahead of other applications.
  virtual void activateApplication() = 0;
  // Makes a new window of `kind` and shows it.
  virtual OVWindowId openWindow(OVWindowKind kind) = 0;
  // Closes one window. The toolkit reports windowWillClose for it, as for a close by the user.
  virtual void closeWindow(OVWindowId window) = 0;
  // Closes every window of the application, each reported as above.
  virtual void closeAllWindows() = 0;
  // Shows a modal alert of the critical style and returns once the user has dismissed it.
  virtual void runCriticalAlert(const std::string& message, const std::string& informative) = 0;
  // Ends the application once the current event has been handled.
  virtual void terminate() = 0;
};

// The status-bar (tray) item.
class OVTray {
 public:
  virtual ~OVTray() = default;
  // Shows the item with the image `icon` and a menu of one entry, `openTitle`, that calls
  // `onOpen`.
  virtual void addItem(const std::string& icon, const std::string& openTitle,
                       std::function<void()> onOpen) = 0;
  // Takes the item away; may be called from inside a click on its own menu.
  virtual void removeItem() = 0;
};

// Local user notifications (banners).
class OVNotifier {
 public:
  virtual ~OVNotifier() = default;
  // Shows a banner; a banner shown earlier with the same identifier is replaced by it.
  virtual void sendNotification(const std::string& title, const std::string& message,
                                const std::string& identifier) = 0;
};

// Where push notifications come from: the device token once registered, then payloads.
class OVPushSource {
 public:
  virtual ~OVPushSource() = default;
  virtual void registerForRemoteNotifications(
      std::function<void(std::span<const uint8_t> deviceToken)> onToken,
      std::function<void(const OVPlistDictionary& payload)> onPayload) = 0;
};

// Beaconer's package progress notifications: their name and their user information (package
// name and bundle identifier, either may be missing).
using OVPackageProgressHandler =
    std::function<void(const std::string& name, const std::map<std::string, std::string>& info)>;

class OVPackageProgressSource {
 public:
  virtual ~OVPackageProgressSource() = default;
  // Starts delivering every package progress notification to `handler`.
  virtual void observe(OVPackageProgressHandler handler) = 0;
};
