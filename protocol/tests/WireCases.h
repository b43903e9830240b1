#pragma once

// Table runners shared by the message tests of every schema root: golden encodings, required
// fields and wire input. Each table names its cases, and a failing case reports its name.

#include <gtest/gtest.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/runtime/ExtensionRegistry.h"
#include "protocol/runtime/Message.h"
#include "protocol/tests/MessageTestSupport.h"

namespace ovtest {

using MessagePtr = std::shared_ptr<const ovpb::Message>;

// The pieces one after the other, for golden bytes assembled from named parts.
inline ovpb::Bytes joined(std::initializer_list<ovpb::Bytes> parts) {
  ovpb::Bytes out;
  for (const ovpb::Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// `bytes` parsed as a message of `messageClass` and built with the required-field check, as
// parseFromData does; throws what the parse throws.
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

template <class T>
const ovpb::MessageClass& classOf() {
  return T::messageClassInfo();
}

template <class T>
const T& as(const ovpb::Message& message) {
  return static_cast<const T&>(message);
}

// Bytes of a table, written as byte values or as hex text ("0A 01 61").
struct Encoding {
  Encoding() = default;
  Encoding(std::initializer_list<uint8_t> values) : bytes(values) {}
  Encoding(ovpb::Bytes values) : bytes(std::move(values)) {}
  Encoding(const ovpb::Encoding& encoded) : bytes(encoded) {}
  Encoding(const char* hex) : bytes(fromHex(hex)) {}
  Encoding(const std::string& hex) : bytes(fromHex(hex)) {}
  operator const ovpb::Bytes&() const { return bytes; }

  ovpb::Bytes bytes;
};

// A printed form a table expects, or none when the table does not check it.
struct Printed {
  Printed() = default;
  Printed(const char* text) : text(text), given(true) {}
  Printed(std::string text) : text(std::move(text)), given(true) {}

  std::string text;
  bool given = false;
};

// A message (or a function that builds it), the bytes it must write and, when given, its
// printed form.
struct GoldenCase {
  GoldenCase(std::string name, MessagePtr message, Encoding encoding, Printed printed = {})
      : name(std::move(name)),
        message(std::move(message)),
        encoding(std::move(encoding)),
        printed(std::move(printed)) {}
  template <std::invocable Make>
  GoldenCase(std::string name, Make make, Encoding encoding, Printed printed = {})
      : GoldenCase(std::move(name), MessagePtr(make()), std::move(encoding), std::move(printed)) {}

  std::string name;
  MessagePtr message;
  Encoding encoding;
  Printed printed;
};

// Each message writes exactly its bytes, reports their size, and reading them back (with
// `registry`, and without the required-field check for an incomplete message) gives an equal
// message with the same hash that writes the same bytes.
inline void runGoldenCases(
    const std::vector<GoldenCase>& cases,
    const ovpb::ExtensionRegistry& registry = ovpb::ExtensionRegistry::empty()) {
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(c.message->data()), toHex(c.encoding));
    EXPECT_EQ(c.message->serializedSize(), c.encoding.bytes.size());
    if (c.printed.given) {
      EXPECT_EQ(c.message->description(), c.printed.text);
    }
    MessagePtr parsed;
    ASSERT_EQ(failureKind([&] {
                parsed = c.message->isInitialized()
                             ? parseAs(c.message->messageClass(), c.encoding, registry)
                             : parsePartialAs(c.message->messageClass(), c.encoding, registry);
              }),
              "none");
    EXPECT_TRUE(parsed->isEqual(*c.message));
    EXPECT_EQ(parsed->hash(), c.message->hash());
    EXPECT_EQ(toHex(parsed->data()), toHex(c.encoding));
  }
}

// A message built without the required-field check (or a function that builds it), and
// whether it is complete.
struct RequiredFieldCase {
  RequiredFieldCase(std::string name, MessagePtr message, bool complete)
      : name(std::move(name)), message(std::move(message)), complete(complete) {}
  template <std::invocable Make>
  RequiredFieldCase(std::string name, Make make, bool complete)
      : RequiredFieldCase(std::move(name), MessagePtr(make()), complete) {}

  std::string name;
  MessagePtr message;
  bool complete;
};

// A message is complete exactly when its required fields (nested ones included) are set, and
// a parse of its bytes with the required-field check fails exactly when it is not.
inline void runRequiredFieldCases(
    const std::vector<RequiredFieldCase>& cases,
    const ovpb::ExtensionRegistry& registry = ovpb::ExtensionRegistry::empty()) {
  for (const RequiredFieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message->isInitialized(), c.complete);
    MessagePtr parsed;
    EXPECT_EQ(failureKind([&] {
                parsed = parseAs(c.message->messageClass(), c.message->data(), registry);
              }),
              c.complete ? "none" : "UninitializedMessage");
    if (parsed) {
      EXPECT_TRUE(parsed->isEqual(*c.message));
    }
  }
}

// Bytes as they may arrive for one message class: whether they make a complete message, what
// the parse without the required-field check writes back (unknown fields after the known
// ones) and what else the case checks on that message.
struct WireCase {
  std::string name;
  const ovpb::MessageClass& messageClass;
  Encoding input;
  bool complete;
  Encoding reencoded;
  std::function<void(const ovpb::Message&)> check = [](const ovpb::Message&) {};
};

// Parses each input both ways with `registry`: the partial parse is complete as stated,
// writes `reencoded` and passes the case's check; the full parse gives an equal message with
// the same hash, or fails for the missing required fields.
inline void runWireCases(
    const std::vector<WireCase>& cases,
    const ovpb::ExtensionRegistry& registry = ovpb::ExtensionRegistry::empty()) {
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr partial = parsePartialAs(c.messageClass, c.input, registry);
    EXPECT_EQ(partial->isInitialized(), c.complete);
    EXPECT_EQ(toHex(partial->data()), toHex(c.reencoded));
    c.check(*partial);
    MessagePtr parsed;
    EXPECT_EQ(failureKind([&] { parsed = parseAs(c.messageClass, c.input, registry); }),
              c.complete ? "none" : "UninitializedMessage");
    if (parsed) {
      EXPECT_TRUE(parsed->isEqual(*partial));
      EXPECT_EQ(parsed->hash(), partial->hash());
    }
  }
}

}  // namespace ovtest
