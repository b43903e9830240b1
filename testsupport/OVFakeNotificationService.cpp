#include "testsupport/OVFakeNotificationService.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

struct OVFakeNotificationService::Bus {
  sd_bus* bus = nullptr;
  int wake = -1;
  std::atomic<bool> stopping{false};
};

namespace {

int onMethod(sd_bus_message* message, void* userdata, sd_bus_error* failure) {
  auto* service = static_cast<OVFakeNotificationService*>(userdata);
  if (!sd_bus_message_is_method_call(message, "org.freedesktop.Notifications", "Notify")) {
    return 0;  // not handled: the bus answers "unknown method"
  }
  OVFakeNotificationService::Banner banner;
  const char* appName = nullptr;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  int r =
      sd_bus_message_read(message, "susss", &appName, &banner.replacesId, &icon, &summary, &body);
  if (r >= 0) r = sd_bus_message_skip(message, "asa{sv}i");
  if (r < 0) return sd_bus_error_set_errno(failure, r);
  banner.appName = appName;
  banner.summary = summary;
  banner.body = body;
  const uint32_t id = service->receive(banner);
  if (id == 0) {
    return sd_bus_error_set_const(failure, "org.freedesktop.DBus.Error.Failed", "refused");
  }
  return sd_bus_reply_method_return(message, "u", id);
}

}  // namespace

OVFakeNotificationService::OVFakeNotificationService(const std::optional<std::string>& address)
    : bus_(std::make_unique<Bus>()) {
  int r = 0;
  if (address) {
    r = sd_bus_new(&bus_->bus);
    if (r >= 0) r = sd_bus_set_address(bus_->bus, address->c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_->bus, 1);
    if (r >= 0) r = sd_bus_start(bus_->bus);
  } else {
    r = sd_bus_open_user(&bus_->bus);
  }
  if (r >= 0) {
    r = sd_bus_add_object(bus_->bus, nullptr, "/org/freedesktop/Notifications", onMethod, this);
  }
  if (r >= 0) r = sd_bus_request_name(bus_->bus, "org.freedesktop.Notifications", 0);
  if (r < 0) {
    sd_bus_unref(bus_->bus);
    throw std::runtime_error(std::string("OVFakeNotificationService: ") + std::strerror(-r));
  }
  bus_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

OVFakeNotificationService::~OVFakeNotificationService() {
  bus_->stopping = true;
  uint64_t one = 1;
  (void)!::write(bus_->wake, &one, sizeof one);
  thread_.join();
  sd_bus_flush_close_unref(bus_->bus);
  ::close(bus_->wake);
}

void OVFakeNotificationService::run() {
  while (!bus_->stopping) {
    int r = sd_bus_process(bus_->bus, nullptr);
    if (r < 0) return;
    if (r > 0) continue;
    pollfd fds[2] = {
        {sd_bus_get_fd(bus_->bus), static_cast<short>(sd_bus_get_events(bus_->bus)), 0},
        {bus_->wake, POLLIN, 0}};
    ::poll(fds, 2, -1);
  }
}

uint32_t OVFakeNotificationService::receive(Banner banner) {
  std::lock_guard lock(mutex_);
  calls_.push_back(banner);
  arrived_.notify_all();
  if (refusing_) return 0;
  for (Banner& onShow : shown_) {
    if (banner.replacesId != 0 && onShow.id == banner.replacesId) {
      banner.id = onShow.id;
      onShow = banner;
      return banner.id;
    }
  }
  banner.id = ++lastId_;
  shown_.push_back(banner);
  return banner.id;
}

std::vector<OVFakeNotificationService::Banner> OVFakeNotificationService::waitForCalls(
    size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
  return calls_;
}

std::vector<OVFakeNotificationService::Banner> OVFakeNotificationService::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void OVFakeNotificationService::refuseCalls() {
  std::lock_guard lock(mutex_);
  refusing_ = true;
}
