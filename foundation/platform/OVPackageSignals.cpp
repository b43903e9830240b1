/*
 * Sends each package signal over one D-Bus connection that is opened by the first signal and then
 * reused. A signal takes the lock, makes sure of the connection, queues the message and flushes
 * it, so it blocks its caller until the bus has taken the message. Failures come back as false
 * with the error filled in.
 */
#include "foundation/platform/OVPackageSignals.h"

#include <systemd/sd-bus.h>

#include <mutex>

#include "foundation/base/OVErrorCodes.h"
#include "foundation/platform/OVSessionBusPresence.h"

namespace {

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

// sd-bus returns errors as negative errno values, so the sign is turned here: -ENOTCONN is
// reported as ENOTCONN.
bool failWith(OVError* error, int negativeErrno, const std::string& what) {
  ovu_setPOSIXError(error, -negativeErrno, what);
  return false;
}

class SessionBusEmitter : public OVPackageSignalEmitter {
 public:
  explicit SessionBusEmitter(std::optional<std::string> busAddress)
      : busAddress_(std::move(busAddress)) {}

  bool emitSignal(std::string_view member, const std::string& name, const std::string& bundleID,
                  OVError* error) override {
    // Held through connecting, sending and flushing, since an sd-bus connection must not be used
    // by two threads at once.
    std::lock_guard lock(mutex_);
    if (!connect(error)) return false;
    const std::string memberText(member);
    int r = sd_bus_emit_signal(bus_.get(), kOVPackageSignalsObjectPath, kOVPackageSignalsInterface,
                               memberText.c_str(), kOVPackageSignalsSignature, name.c_str(),
                               bundleID.c_str());
    // A text that is not UTF-8 is refused here, and the signal is not sent.
    if (r < 0) return failWith(error, r, "The bus refused the signal " + memberText);
    // The program may end right after; the signal must have left by then.
    r = sd_bus_flush(bus_.get());
    if (r < 0) return failWith(error, r, "The signal " + memberText + " was not delivered");
    return true;
  }

 private:
  bool connect(OVError* error) {
    if (bus_) return true;
    if (triedAndFailed_) {
      ovu_setError(error, kOVPOSIXErrorDomain, ENOTCONN, "No session bus");
      return false;
    }
    // Asked only for the user's default bus; a given address is always tried. The value is negated
    // because failWith turns the sign back.
    if (const std::optional<int> missing =
            busAddress_ ? std::nullopt : ovu_sessionBusPlainlyMissing()) {
      triedAndFailed_ = true;
      return failWith(error, -*missing, "No session bus");
    }
    sd_bus* bus = nullptr;
    int r = 0;
    if (busAddress_) {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, busAddress_->c_str());
      // Makes sd_bus_start send the Hello call that a message bus expects first.
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    } else {
      r = sd_bus_open_user(&bus);
    }
    if (r < 0) {
      // Still set when a step after sd_bus_new failed; bus_ does not own it yet.
      if (bus) sd_bus_unref(bus);
      triedAndFailed_ = true;
      return failWith(error, r, "No session bus");
    }
    bus_.reset(bus);
    return true;
  }

  std::optional<std::string> busAddress_;
  std::mutex mutex_;
  BusPtr bus_;
  // Set only by a failed connect, and never cleared; a refused signal leaves the connection in
  // use.
  bool triedAndFailed_ = false;
};

}  // namespace

std::unique_ptr<OVPackageSignalEmitter> ovu_sessionBusSignalEmitter(
    std::optional<std::string> busAddress) {
  return std::make_unique<SessionBusEmitter>(std::move(busAddress));
}
