#pragma once

// Table-driven parse checks shared by the reports tests: each case feeds bytes to one message
// class and states whether the result is complete and how it is written back.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "protocol/reports/ReportsRoot.h"
#include "protocol/runtime/ProtocolBufferException.h"
#include "protocol/tests/MessageTestSupport.h"

namespace reports_test {

using ovpb::Bytes;

inline Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

using ovtest::unknownVarints;

template <class T>
const T& as(const ovpb::Message& message) {
  return static_cast<const T&>(message);
}

// One message class, parsed leniently (buildPartial) and strictly (parseFromData), both with
// the reports registry.
struct Parser {
  std::function<std::shared_ptr<const ovpb::Message>(const Bytes&)> partial;
  std::function<std::shared_ptr<const ovpb::Message>(const Bytes&)> strict;
};

template <class T>
Parser parserOf() {
  return {[](const Bytes& data) -> std::shared_ptr<const ovpb::Message> {
            auto builder = T::builder();
            builder.mergeFromData(data, ReportsRoot::extensionRegistry());
            return builder.buildPartial();
          },
          [](const Bytes& data) -> std::shared_ptr<const ovpb::Message> {
            return T::parseFromData(data, ReportsRoot::extensionRegistry());
          }};
}

struct WireCase {
  std::string name;
  Parser parser;
  Bytes input;
  bool complete;
  // What the parsed message writes: unknown fields move after the known ones.
  Bytes reencoded;
  std::function<void(const ovpb::Message&)> check = [](const ovpb::Message&) {};
};

inline void runWireCases(const std::vector<WireCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto partial = c.parser.partial(c.input);
    EXPECT_EQ(partial->isInitialized(), c.complete);
    EXPECT_EQ(partial->data(), c.reencoded);
    c.check(*partial);
    if (c.complete) {
      auto parsed = c.parser.strict(c.input);
      EXPECT_TRUE(parsed->isEqual(*partial));
      EXPECT_EQ(parsed->hash(), partial->hash());
    } else {
      try {
        c.parser.strict(c.input);
        ADD_FAILURE() << "parse succeeded";
      } catch (const ovpb::ProtocolBufferException& e) {
        EXPECT_EQ(e.kind(), "UninitializedMessage");
      }
    }
  }
}

}  // namespace reports_test
