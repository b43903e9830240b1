#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/base/OVError.h"

// One banner for the desktop's notification service (org.freedesktop.Notifications).
struct OVDesktopNotification {
  std::string appName;
  // The service's id of a banner this one replaces; 0 for a new banner.
  uint32_t replacesId = 0;
  std::string summary;
  std::string body;
  // An icon name of the theme or a file URL; empty for none.
  std::string appIcon;
  // The "desktop-entry" hint: the name of the sender's desktop file without ".desktop", by which
  // the desktop groups its banners and finds its settings; empty for no hint.
  std::string desktopEntry;
};

// Tidewell's connection to the user's session bus, driven by the owner's event loop: the loop
// watches fileDescriptor() for pollEvents(), and calls process() when the descriptor is ready
// or once timeout() has passed. Every callback runs from process() (or wait()), on the owner's
// thread; the object is not to be shared between threads. Failures are values; nothing here
// logs.
class OVDesktopBus {
 public:
  // The user's session bus, or the bus at `address` when one is given. Null with *error when
  // no connection can be made; a session that names no bus and has none in its runtime folder
  // is told so without asking sd-bus.
  static std::unique_ptr<OVDesktopBus> open(const std::optional<std::string>& address,
                                            OVError* error = nullptr);
  ~OVDesktopBus();
  OVDesktopBus(const OVDesktopBus&) = delete;
  OVDesktopBus& operator=(const OVDesktopBus&) = delete;

  int fileDescriptor() const;
  // The poll(2) events to wait for on the descriptor.
  short pollEvents() const;
  // How long the loop may wait before calling process() without any activity; nothing when it
  // may wait for the descriptor alone.
  std::optional<std::chrono::milliseconds> timeout() const;
  // Handles everything that has arrived and sends what is waiting. False with *error when the
  // connection has broken; it stays broken.
  [[nodiscard]] bool process(OVError* error = nullptr);
  // For owners without a loop of their own, and tests: waits up to `limit` for activity, then
  // processes it. False with *error when the connection has broken.
  [[nodiscard]] bool wait(std::chrono::milliseconds limit, OVError* error = nullptr);

  // Called with the service's id of the banner, or with nothing and the reason.
  using NotifyReply = std::function<void(std::optional<uint32_t> id, const OVError& error)>;
  // Asks the notification service to show `notification`; `reply` runs once, from process().
  // False with *error when the call cannot be sent (then `reply` never runs).
  [[nodiscard]] bool notify(const OVDesktopNotification& notification, NotifyReply reply,
                            OVError* error = nullptr);

  // A signal of an interface: its member and its text arguments.
  using SignalHandler = std::function<void(const std::string& member, const std::string& first,
                                           const std::string& second)>;
  // Delivers, from process(), every signal of `interface` sent from `objectPath` whose
  // arguments are two texts; signals of another shape are skipped. The subscription is in place
  // on the bus when this returns true.
  [[nodiscard]] bool observeSignals(const std::string& objectPath, const std::string& interface,
                                    SignalHandler handler, OVError* error = nullptr);

  struct Connection;

 private:
  explicit OVDesktopBus(std::unique_ptr<Connection> connection);

  std::unique_ptr<Connection> connection_;
};
