#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "foundation/base/OVError.h"
#include "protocol/macos/MacosRoot.h"

inline constexpr int32_t kOVCommandTypeIdle = 1;
inline constexpr int32_t kOVCommandTypePushToken = 17;

inline constexpr int32_t kOVCommandResultSuccess = 1;
inline constexpr int32_t kOVCommandResultFailure = 2;

// The platform type of this client in every command result and device detail.
inline constexpr int32_t kOVPlatformTypeThisClient = 5;

// Work that runs on the check-in queue while the conversation goes on. It must return soon
// after `stop` is requested; false with *error when it failed.
using OVCheckinWork = std::function<bool(std::stop_token stop, OVError* error)>;

// A command answered at once: the result goes out with the next request while the command's
// real work runs on the check-in queue.
struct OVImmediateCommandResult {
  std::shared_ptr<const CommandResult> result;
  OVCheckinWork work;
};

// Every command result starts like this: the command's type and UUID, the device's serial
// number, platform type 5, and status 1 (success) or 2 (failure).
CommandResult_Builder ovu_commandResultBuilder(int32_t commandType, const std::string& commandUuid,
                                               bool success, const std::string& serialNumber);

// What Beaconer does with the one command a check-in answer may carry, and the results it
// reports for commands. The conversation asks first for an immediate result; without one it
// handles the command in line and reports either the failure or what prepareCommandResult()
// finds.
class OVCommandHandler {
 public:
  explicit OVCommandHandler(std::string serialNumber);
  virtual ~OVCommandHandler();
  OVCommandHandler(const OVCommandHandler&) = delete;
  OVCommandHandler& operator=(const OVCommandHandler&) = delete;

  // The result to send at once, with the work to queue, for commands answered before their
  // work is done; nothing for the others.
  virtual std::optional<OVImmediateCommandResult> prepareImmediateResultFromResponse(
      const MacOSCheckinResponse& response);

  // Handles the answer's command in line. True for no command and for idle; an unknown type
  // fails with protocol error 605 "Unknown command with type (<type>)".
  virtual bool handleCommandFromResponse(const MacOSCheckinResponse& response, OVError* error);

  // The result waiting to be reported after a command handled in line; none from this handler,
  // which leaves nothing behind to report.
  virtual std::shared_ptr<const CommandResult> prepareCommandResult();

  std::shared_ptr<const CommandResult> prepareImmediateCommandResult(
      bool success, int32_t commandType, const std::string& commandUuid) const;

  // A failure result for the answer's command.
  std::shared_ptr<const CommandResult> prepareErrorCommandResultFromResponse(
      const MacOSCheckinResponse& response) const;

  const std::string& serialNumber() const { return serialNumber_; }

 private:
  std::string serialNumber_;
};
