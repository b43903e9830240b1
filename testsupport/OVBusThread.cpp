/*
 * Opens a client connection to a bus and serves it from a dedicated thread, which alternates
 * between processing messages and sleeping in poll until the bus or an eventfd wakes it.
 */
#include "testsupport/OVBusThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>

int ovTestConnectBus(const std::optional<std::string>& address, sd_bus** bus) {
  if (!address) return sd_bus_open_user(bus);
  int r = sd_bus_new(bus);
  if (r >= 0) r = sd_bus_set_address(*bus, address->c_str());
  if (r >= 0) r = sd_bus_set_bus_client(*bus, 1);
  if (r >= 0) r = sd_bus_start(*bus);
  if (r < 0) *bus = sd_bus_unref(*bus);
  return r;
}

OVBusThread::OVBusThread(sd_bus* bus)
    : bus_(bus), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); }) {}

OVBusThread::~OVBusThread() {
  stopping_ = true;
  // Nothing reads the eventfd, so it stays readable: the wake-up holds even when the thread has
  // not reached poll yet.
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  sd_bus_flush_close_unref(bus_);
  ::close(wake_);
}

void OVBusThread::run() {
  while (!stopping_) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return;
    if (r > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                     {wake_, POLLIN, 0}};
    ::poll(fds, 2, -1);
  }
}
