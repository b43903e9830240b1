#pragma once

// Helpers shared by the command root's tests: class-independent parsing and the few facts
// about a message that the tables compare.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/command/CommandRoot.h"
#include "protocol/runtime/ProtocolBufferException.h"
#include "protocol/tests/MessageTestSupport.h"

namespace commandtest {

using MessagePtr = std::shared_ptr<const ovpb::Message>;

using ovtest::failureKind;
using ovtest::fromHex;
using ovtest::toHex;

// Parses `bytes` as a message of `messageClass` and builds it: the full parse, with its
// required-field check.
inline MessagePtr parseAs(
    const ovpb::MessageClass& messageClass, const ovpb::Bytes& bytes,
    const ovpb::ExtensionRegistry& registry = ovpb::ExtensionRegistry::empty()) {
  auto builder = messageClass.newBuilder();
  builder->mergeFromData(bytes, registry);
  return builder->buildMessage();
}

// The same parse without the required-field check.
inline MessagePtr parsePartialAs(
    const ovpb::MessageClass& messageClass, const ovpb::Bytes& bytes,
    const ovpb::ExtensionRegistry& registry = ovpb::ExtensionRegistry::empty()) {
  auto builder = messageClass.newBuilder();
  builder->mergeFromData(bytes, registry);
  return builder->buildPartialMessage();
}

inline const ovpb::UnknownField* unknownField(const ovpb::Message& message, int32_t number) {
  const auto& fields = message.unknownFields()->fields();
  auto found = fields.find(number);
  return found == fields.end() ? nullptr : &found->second;
}

inline std::vector<uint64_t> unknownVarints(const ovpb::Message& message, int32_t number) {
  const ovpb::UnknownField* field = unknownField(message, number);
  return field ? field->varints : std::vector<uint64_t>{};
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
