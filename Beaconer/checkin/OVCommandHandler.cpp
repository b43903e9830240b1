#include "Beaconer/checkin/OVCommandHandler.h"

#include "foundation/net/OVProtobufClient.h"

CommandResult_Builder ovu_commandResultBuilder(int32_t commandType, const std::string& commandUuid,
                                               bool success, const std::string& serialNumber) {
  CommandResult_Builder builder = CommandResult::builder();
  builder.setCommand(Command::builder().setType(commandType).setCommandUuid(commandUuid).build())
      .setClientDeviceIdentifier(serialNumber)
      .setPlatformType(kOVPlatformTypeThisClient)
      .setStatus(success ? kOVCommandResultSuccess : kOVCommandResultFailure);
  return builder;
}

OVCommandHandler::OVCommandHandler(std::string serialNumber)
    : serialNumber_(std::move(serialNumber)) {}

OVCommandHandler::~OVCommandHandler() = default;

std::optional<OVImmediateCommandResult> OVCommandHandler::prepareImmediateResultFromResponse(
    const MacOSCheckinResponse&) {
  return std::nullopt;
}

bool OVCommandHandler::handleCommandFromResponse(const MacOSCheckinResponse& response,
                                                 OVError* error) {
  if (!response.hasCommandRequest()) return true;
  const int32_t type = response.commandRequest()->command()->type();
  if (type == kOVCommandTypeIdle) return true;
  ovu_setError(error, kOVProtocolErrorDomain, kOVProtocolErrorUnexpectedAnswer,
               "Unknown command with type (" + std::to_string(type) + ")");
  return false;
}

std::shared_ptr<const CommandResult> OVCommandHandler::prepareCommandResult() { return nullptr; }

std::shared_ptr<const CommandResult> OVCommandHandler::prepareImmediateCommandResult(
    bool success, int32_t commandType, const std::string& commandUuid) const {
  return ovu_commandResultBuilder(commandType, commandUuid, success, serialNumber_).build();
}

std::shared_ptr<const CommandResult> OVCommandHandler::prepareErrorCommandResultFromResponse(
    const MacOSCheckinResponse& response) const {
  const std::shared_ptr<const Command>& command = response.commandRequest()->command();
  return prepareImmediateCommandResult(false, command->type(), command->commandUuid());
}
