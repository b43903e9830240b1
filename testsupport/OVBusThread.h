#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>

struct sd_bus;

// Connects to the bus at `address` (by default the session bus the test runs on) as a client.
// Gives 0 or a negative errno, as sd-bus does.
int ovTestConnectBus(const std::optional<std::string>& address, sd_bus** bus);

// Serves a bus connection from a thread of its own: whatever arrives is processed there, so the
// connection's objects and matches answer while the test goes on. The thread ends, and the
// connection is flushed and closed, when this object ends.
class OVBusThread {
 public:
  // Takes `bus`, with its objects and matches already in place.
  explicit OVBusThread(sd_bus* bus);
  ~OVBusThread();
  OVBusThread(const OVBusThread&) = delete;
  OVBusThread& operator=(const OVBusThread&) = delete;

 private:
  void run();

  sd_bus* bus_;
  int wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
