#pragma once

// Helpers of the command root's tests: the few facts about a message that the tables compare
// and the messages they start from. Parsing and the table runners are the shared ones of
// protocol/tests/WireCases.h.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/command/CommandRoot.h"
#include "protocol/tests/WireCases.h"

namespace commandtest {

using ovtest::failureKind;
using ovtest::fromHex;
using ovtest::MessagePtr;
using ovtest::parseAs;
using ovtest::parsePartialAs;
using ovtest::toHex;
using ovtest::unknownVarints;

inline const ovpb::UnknownField* unknownField(const ovpb::Message& message, int32_t number) {
  const auto& fields = message.unknownFields()->fields();
  auto found = fields.find(number);
  return found == fields.end() ? nullptr : &found->second;
}

inline std::vector<ovpb::Bytes> unknownRecords(const ovpb::Message& message, int32_t number) {
  const ovpb::UnknownField* field = unknownField(message, number);
  return field ? field->lengthDelimited : std::vector<ovpb::Bytes>{};
}

inline std::shared_ptr<const Command> command(int32_t type, std::string uuid) {
  return Command::builder().setType(type).setCommandUuid(std::move(uuid)).build();
}

// An idle command with priority 0: the smallest complete request, written 0A 04 08 01 12 00 10 00.
inline CommandRequest_Builder idleRequest() {
  auto builder = CommandRequest::builder();
  builder.setCommand(command(1, "")).setPriority(0);
  return builder;
}

// A complete result as this client sends it: platform 5, success.
inline CommandResult_Builder successResult(std::shared_ptr<const Command> answered) {
  auto builder = CommandResult::builder();
  builder.setCommand(std::move(answered))
      .setClientDeviceIdentifier("SN1")
      .setStatus(1)
      .setPlatformType(5);
  return builder;
}

inline std::shared_ptr<const App_AppIdentifier> appIdentifier(int32_t appType,
                                                              std::string bundleId) {
  return App_AppIdentifier::builder().setAppType(appType).setBundleId(std::move(bundleId)).build();
}

}  // namespace commandtest
