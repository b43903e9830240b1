/*
 * Shows desktop banners and delivers D-Bus signals over one sd-bus connection. A Connection holds
 * the bus and the callbacks, while sd-bus keeps bare addresses into it, so the callbacks have to
 * outlive the bus. Calls queued by notify() go out, and answers and signals come in, when
 * process() turns the bus; onNotifyReply() and onSignal() then pass them to the stored callbacks.
 * An owner with an event loop polls with the descriptor, events and timeout given here, and wait()
 * does the same for an owner without one.
 */
#include "foundation/platform/OVDesktopBus.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <ctime>
#include <list>
#include <string>

#include "foundation/base/OVErrorCodes.h"
#include "foundation/platform/OVSessionBusPresence.h"

namespace {

constexpr const char* kNotificationsService = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";
// The service chooses how long a banner stays.
constexpr int32_t kDefaultExpiry = -1;

// Takes the negative errno that sd-bus returns and flips its sign, so -2 is stored as 2. The
// constant false lets callers report and leave in one statement.
bool fail(OVError* error, int negativeErrno, const std::string& what) {
  ovu_setPOSIXError(error, -negativeErrno, what);
  return false;
}

// A D-Bus error (a refused or unanswered call) as an error of ours: the errno sd-bus maps it
// to, described by the bus's own name and message.
OVError busError(const sd_bus_error* failure) {
  OVError error;
  ovu_setError(&error, kOVPOSIXErrorDomain, sd_bus_error_get_errno(failure),
               std::string(failure->name ? failure->name : "org.freedesktop.DBus.Error.Failed") +
                   ": " + (failure->message ? failure->message : ""));
  return error;
}

}  // namespace

// The destructor body runs before the members are destroyed, so the bus lets go of its slots while
// both callback lists still exist.
struct OVDesktopBus::Connection {
  sd_bus* bus = nullptr;
  // Callbacks live here, at a stable address, as long as the connection; sd-bus holds only
  // their addresses.
  std::list<NotifyReply> replies;
  std::list<SignalHandler> signalHandlers;
  // Set by process() on the first failure and never cleared.
  bool broken = false;

  ~Connection() {
    // Pending calls are cancelled with the connection; their callbacks are not run.
    if (bus) sd_bus_flush_close_unref(bus);
  }
};

namespace {

// Userdata of one Notify call. List iterators survive the insertion and removal of other entries,
// so answers may come in any order.
struct PendingReply {
  OVDesktopBus::Connection* connection;
  std::list<OVDesktopBus::NotifyReply>::iterator reply;
};

// The callback is moved out and its list entry erased before it is called. It therefore runs once,
// and may itself call notify() and change the list.
int onNotifyReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<PendingReply*>(userdata);
  // The record itself goes with the call's slot (deletePendingReply).
  OVDesktopBus::NotifyReply reply = std::move(*pending->reply);
  pending->connection->replies.erase(pending->reply);
  // The erased iterator must not linger in the record, which lives on until the slot is released.
  pending->reply = pending->connection->replies.end();
  if (const sd_bus_error* failure = sd_bus_message_get_error(message)) {
    reply(std::nullopt, busError(failure));
    return 0;
  }
  uint32_t id = 0;
  int r = sd_bus_message_read(message, "u", &id);
  if (r < 0) {
    OVError error;
    ovu_setPOSIXError(&error, -r, "The notification service answered something else");
    reply(std::nullopt, error);
    return 0;
  }
  reply(id, OVError{});
  return 0;
}

void deletePendingReply(void* userdata) { delete static_cast<PendingReply*>(userdata); }

// The userdata is the address of an entry in signalHandlers. Returning 0 lets sd-bus offer the
// same signal to further matches, so several handlers can observe one interface.
int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
  const auto* handler = static_cast<const OVDesktopBus::SignalHandler*>(userdata);
  const char* first = nullptr;
  const char* second = nullptr;
  // Signals of another shape are not ours to judge; skip them.
  if (sd_bus_message_read(message, "ss", &first, &second) < 0) return 0;
  const char* member = sd_bus_message_get_member(message);
  (*handler)(member ? member : "", first, second);
  return 0;
}

}  // namespace

OVDesktopBus::OVDesktopBus(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

OVDesktopBus::~OVDesktopBus() = default;

std::unique_ptr<OVDesktopBus> OVDesktopBus::open(const std::optional<std::string>& address,
                                                 OVError* error) {
  if (const std::optional<int> missing = address ? std::nullopt : ovu_sessionBusPlainlyMissing()) {
    // The value is a positive errno; it is negated here because fail() negates it again.
    fail(error, -*missing, "No session bus");
    return nullptr;
  }
  // Owned from the start, so that a failure in any later step releases a half-opened bus.
  auto connection = std::make_unique<Connection>();
  int r = 0;
  if (address) {
    r = sd_bus_new(&connection->bus);
    if (r >= 0) r = sd_bus_set_address(connection->bus, address->c_str());
    // Has to precede the start: it makes sd-bus register with the bus daemon, as the connection
    // needs before it can exchange messages with other services.
    if (r >= 0) r = sd_bus_set_bus_client(connection->bus, 1);
    if (r >= 0) r = sd_bus_start(connection->bus);
  } else {
    r = sd_bus_open_user(&connection->bus);
  }
  if (r < 0) {
    fail(error, r, "No session bus");
    return nullptr;
  }
  return std::unique_ptr<OVDesktopBus>(new OVDesktopBus(std::move(connection)));
}

int OVDesktopBus::fileDescriptor() const { return sd_bus_get_fd(connection_->bus); }

short OVDesktopBus::pollEvents() const {
  // An error becomes 0, which asks poll() for no particular event.
  int events = sd_bus_get_events(connection_->bus);
  return static_cast<short>(events < 0 ? 0 : events);
}

std::optional<std::chrono::milliseconds> OVDesktopBus::timeout() const {
  uint64_t until = 0;
  // UINT64_MAX is sd-bus's way of saying that nothing is due.
  if (sd_bus_get_timeout(connection_->bus, &until) < 0 || until == UINT64_MAX) return std::nullopt;
  // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t nowMicros = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
  if (until <= nowMicros) return std::chrono::milliseconds(0);
  // Rounded up, so 1500 microseconds give 2 ms. Rounding down would wake the loop before the
  // deadline and make it spin.
  return std::chrono::milliseconds((until - nowMicros + 999) / 1000);
}

bool OVDesktopBus::process(OVError* error) {
  if (connection_->broken) return fail(error, -ENOTCONN, "The session bus connection is broken");
  // One sd_bus_process() call does one step at most, and a positive result means there may be
  // more. Callbacks run inside this loop and must not call process() or wait(): sd-bus refuses the
  // nested call, which would mark the connection broken.
  for (;;) {
    int r = sd_bus_process(connection_->bus, nullptr);
    if (r < 0) {
      connection_->broken = true;
      return fail(error, r, "The session bus connection broke");
    }
    if (r == 0) return true;
  }
}

bool OVDesktopBus::wait(std::chrono::milliseconds limit, OVError* error) {
  // Sends what is queued and handles what has already been read before sleeping; poll() on the
  // descriptor alone would not report messages sd-bus has buffered.
  if (!process(error)) return false;
  std::optional<std::chrono::milliseconds> due = timeout();
  // With 5 ms due and a limit of 100 ms the wait is 5 ms, so call time-outs are handled on time.
  const auto waitFor = due ? std::min(*due, limit) : limit;
  pollfd watch{fileDescriptor(), pollEvents(), 0};
  // An interrupted wait counts as a wake-up and goes on to process().
  if (::poll(&watch, 1, static_cast<int>(waitFor.count())) < 0 && errno != EINTR) {
    return fail(error, -errno, "Waiting for the session bus failed");
  }
  return process(error);
}

bool OVDesktopBus::notify(const OVDesktopNotification& notification, NotifyReply reply,
                          OVError* error) {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(connection_->bus, &call, kNotificationsService,
                                         kNotificationsPath, kNotificationsInterface, "Notify");
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
  if (r >= 0) {
    // The closing 0 is the length of the "as" array: the banner offers no actions.
    r = sd_bus_message_append(call, "susssas", notification.appName.c_str(),
                              notification.replacesId, notification.appIcon.c_str(),
                              notification.summary.c_str(), notification.body.c_str(), 0);
  }
  // The hints array is part of the method's signature, so it is opened and closed even when it
  // stays empty.
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
  if (r >= 0 && !notification.desktopEntry.empty()) {
    r = sd_bus_message_append(call, "{sv}", "desktop-entry", "s",
                              notification.desktopEntry.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_message_append(call, "i", kDefaultExpiry);
  if (r < 0) {
    sd_bus_message_unref(call);
    // A text that is not UTF-8 is refused here, before anything is sent.
    return fail(error, r, "The notification cannot be sent");
  }
  // Stored before the call is made, because the record passed to sd-bus needs the entry's
  // position.
  connection_->replies.push_back(std::move(reply));
  auto* pending = new PendingReply{connection_.get(), std::prev(connection_->replies.end())};
  sd_bus_slot* slot = nullptr;
  // The final 0 selects sd-bus's default time-out; an unanswered call then reaches onNotifyReply()
  // as an error.
  r = sd_bus_call_async(connection_->bus, &slot, call, onNotifyReply, pending, 0);
  sd_bus_message_unref(call);
  if (r < 0) {
    // No slot owns the record yet, so it and the stored callback are removed by hand.
    connection_->replies.erase(pending->reply);
    delete pending;
    return fail(error, r, "The notification cannot be sent");
  }
  // The slot frees the record when the call is answered or the connection ends unanswered.
  sd_bus_slot_set_destroy_callback(slot, deletePendingReply);
  // Floating ties the slot to the bus. This must come before the unref, which would otherwise drop
  // the last reference and cancel the call.
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
  return true;
}

bool OVDesktopBus::observeSignals(const std::string& objectPath, const std::string& interface,
                                  SignalHandler handler, OVError* error) {
  // Stored first because sd-bus needs its lasting address; a failed match takes it out again.
  connection_->signalHandlers.push_back(std::move(handler));
  SignalHandler* stored = &connection_->signalHandlers.back();
  // Floating: the match lives as long as the connection.
  int r = sd_bus_match_signal(connection_->bus, nullptr, nullptr, objectPath.c_str(),
                              interface.c_str(), nullptr, onSignal, stored);
  if (r < 0) {
    connection_->signalHandlers.pop_back();
    return fail(error, r, "Can't observe the signals of " + interface);
  }
  return true;
}
