#pragma once

#include <string>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/tests/MessageTestSupport.h"

using ovtest::failureKind;
using ovtest::fromHex;
using ovtest::toHex;

// An envelope holding just its four required fields: identifier "a", uuid "b", name "c",
// priority 1. Its encoding is kEnvelopeHead.
inline Configuration_Builder envelopeBuilder() {
  auto builder = Configuration::builder();
  builder.setIdentifier("a").setUuid("b").setName("c").setPriority(1);
  return builder;
}
inline const std::string kEnvelopeHead = "0A 01 61 12 01 62 1A 01 63 20 01";

// A length-delimited field as hex: the tag, the length byte of a body under 128 bytes, the body.
inline std::string lengthDelimited(const std::string& tagHex, const std::string& bodyHex) {
  const auto length = static_cast<uint8_t>(fromHex(bodyHex).size());
  return tagHex + " " + toHex(ovpb::Bytes{length}) + (bodyHex.empty() ? "" : " " + bodyHex);
}

inline const ovpb::ExtensionRegistry& configurationsRegistry() {
  return ConfigurationsRoot::extensionRegistry();
}

// The message a parse builds before the required-field check, so that tests can look at
// what an incomplete input left behind.
template <class M>
std::shared_ptr<const M> parsePartial(
    const std::string& hex,
    const ovpb::ExtensionRegistry& registry = ovpb::ExtensionRegistry::empty()) {
  return M::builder().mergeFromData(fromHex(hex), registry).buildPartial();
}
