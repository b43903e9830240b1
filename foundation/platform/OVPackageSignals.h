#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/OVError.h"

// The package progress signals Beaconer sends to Tidewell on the user's session bus. Each is
// a D-Bus signal of one object and interface whose member is the notification's name and whose
// two text arguments are the package's display name and its bundle identifier.
inline constexpr const char* kOVPackageSignalsObjectPath = "/com/orvane/tidewell/Packages";
inline constexpr const char* kOVPackageSignalsInterface = "com.orvane.tidewell.Packages";
// The signature of the arguments: the package's name, then its bundle identifier.
inline constexpr const char* kOVPackageSignalsSignature = "ss";

// The members, one per step of a package's road.
inline constexpr const char* kOVPackageDownloadingSignal = "OVOVPDownloadingNotificationName";
inline constexpr const char* kOVPackageInstallationStartedSignal =
    "OVOVPInstallationStartedNotificationName";
inline constexpr const char* kOVPackageInstallationFinishedSignal =
    "OVOVPInstallationFinishedNotificationName";
inline constexpr const char* kOVPackageInstallationFailedSignal =
    "OVOVPInstallationFailedNotificationName";

// Sends package signals. Failures are values; nothing here logs.
class OVPackageSignalEmitter {
 public:
  virtual ~OVPackageSignalEmitter() = default;

  // Sends the signal `member` with the package's name and bundle identifier and waits until
  // the bus has it. False with *error when there is no bus or it refused the signal.
  [[nodiscard]] virtual bool emitSignal(std::string_view member, const std::string& name,
                                        const std::string& bundleID, OVError* error = nullptr) = 0;
};

// An emitter on the user's session bus, or on the bus at `busAddress` when one is given. The
// connection is made at the first signal and kept; when it cannot be made, every signal fails:
// the first with the reason, each later one without trying again, with ENOTCONN.
std::unique_ptr<OVPackageSignalEmitter> ovu_sessionBusSignalEmitter(
    std::optional<std::string> busAddress = std::nullopt);
