/*
 * Answers Notify calls on a bus and keeps what they carried for a test to inspect. The bus thread
 * runs onMethod, which unpacks a message into a Banner and hands it to receive; the number that
 * comes back becomes the reply or an error. The test's thread reads copies of the same lists, so
 * one mutex guards them all.
 */
#include "testsupport/OVFakeNotificationService.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <stdexcept>

#include "testsupport/OVBusThread.h"

namespace {

// The hints of a Notify call: the "desktop-entry" one is kept, the others are skipped.
int readHints(sd_bus_message* message, OVFakeNotificationService::Banner* banner) {
  int r = sd_bus_message_enter_container(message, 'a', "{sv}");
  // Entering an entry gives 0 at the end of the array, which ends the loop without an error and
  // lets the array be closed below.
  while (r >= 0 && (r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read(message, "s", &key);
    if (r >= 0 && std::strcmp(key, "desktop-entry") == 0) {
      const char* value = nullptr;
      r = sd_bus_message_read(message, "v", "s", &value);
      if (r >= 0) banner->desktopEntry = value;
    } else if (r >= 0) {
      r = sd_bus_message_skip(message, "v");
    }
    if (r >= 0) r = sd_bus_message_exit_container(message);
  }
  if (r >= 0) r = sd_bus_message_exit_container(message);
  return r;
}

int onMethod(sd_bus_message* message, void* userdata, sd_bus_error* failure) {
  auto* service = static_cast<OVFakeNotificationService*>(userdata);
  if (!sd_bus_message_is_method_call(message, "org.freedesktop.Notifications", "Notify")) {
    return 0;  // not handled: the bus answers "unknown method"
  }
  OVFakeNotificationService::Banner banner;
  // These pointers borrow from the message, so the text is copied into the banner before the
  // handler returns.
  const char* appName = nullptr;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  int r =
      sd_bus_message_read(message, "susss", &appName, &banner.replacesId, &icon, &summary, &body);
  if (r >= 0) r = sd_bus_message_skip(message, "as");
  if (r >= 0) r = readHints(message, &banner);
  if (r >= 0) r = sd_bus_message_skip(message, "i");
  if (r < 0) return sd_bus_error_set_errno(failure, r);
  banner.appName = appName;
  banner.appIcon = icon;
  banner.summary = summary;
  banner.body = body;
  const uint32_t id = service->receive(banner);
  if (id == 0) {
    return sd_bus_error_set_const(failure, "org.freedesktop.DBus.Error.Failed", "refused");
  }
  return sd_bus_reply_method_return(message, "u", id);
}

}  // namespace

OVFakeNotificationService::OVFakeNotificationService(const std::optional<std::string>& address) {
  sd_bus* bus = nullptr;
  int r = ovTestConnectBus(address, &bus);
  if (r >= 0) {
    r = sd_bus_add_object(bus, nullptr, "/org/freedesktop/Notifications", onMethod, this);
  }
  // The name comes after the object, so a client that sees the name finds the object there. With
  // no flags the request fails if another connection owns the name.
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0);
  if (r < 0) {
    sd_bus_unref(bus);
    throw std::runtime_error(std::string("OVFakeNotificationService: ") + std::strerror(-r));
  }
  serving_ = std::make_unique<OVBusThread>(bus);
}

// The thread answers calls with this object's state, so it ends first.
OVFakeNotificationService::~OVFakeNotificationService() { serving_.reset(); }

uint32_t OVFakeNotificationService::receive(Banner banner) {
  std::lock_guard lock(mutex_);
  // The call is recorded before the refusal check, so waitForCalls counts refused calls too;
  // recorded banners keep id 0.
  calls_.push_back(banner);
  arrived_.notify_all();
  if (refusing_) return 0;
  for (Banner& onShow : shown_) {
    // With only banner 1 on show, replacesId 1 overwrites it in its place and answers 1, while
    // replacesId 7 matches nothing and is shown as new banner 2.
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
