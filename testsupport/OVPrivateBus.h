#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/OVBusThread.h"

// A D-Bus session bus of its own for tests and the demo: a dbus-daemon started for this object
// and ended with it (or with the thread that started it), so that signals never reach the
// user's own session.
class OVPrivateBus {
 public:
  // Starts the daemon; throws std::runtime_error when it cannot be started.
  OVPrivateBus();
  ~OVPrivateBus();
  OVPrivateBus(const OVPrivateBus&) = delete;
  OVPrivateBus& operator=(const OVPrivateBus&) = delete;

  // The bus's address, as DBUS_SESSION_BUS_ADDRESS carries it.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Receives the package progress signals on a bus from a thread of its own.
class OVPackageSignalListener {
 public:
  struct Signal {
    std::string member;
    std::string name;
    std::string bundleID;
  };

  // Subscribes on the bus at `address`; throws std::runtime_error when it cannot.
  explicit OVPackageSignalListener(const std::string& address);
  ~OVPackageSignalListener();
  OVPackageSignalListener(const OVPackageSignalListener&) = delete;
  OVPackageSignalListener& operator=(const OVPackageSignalListener&) = delete;

  // Waits until `count` signals have arrived or `limit` has passed; gives those received.
  std::vector<Signal> waitFor(size_t count, std::chrono::milliseconds limit);

  // Called on the listener's thread for each signal.
  void receive(Signal signal);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Signal> signals_;
  std::unique_ptr<OVBusThread> serving_;
};
