// Every generated class against libprotobuf: random messages encoded by libprotobuf must parse
// in our classes and encode back to the very same bytes, and libprotobuf must read our bytes
// back to the same message. Our parse must also be stable: equal, same hash, same printed
// form.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/message_differencer.h>

#include "SchemaRoots.h"
#include "protocol/runtime/ProtocolBufferException.h"
#include "protocol/tests/RandomMessage.h"

namespace pb = google::protobuf;

namespace {

constexpr int kRoundsPerClass = 25;

std::unique_ptr<pb::DescriptorPool> loadPool(const SchemaRoot& root) {
  pb::FileDescriptorSet set;
  std::ifstream in(root.descriptorSetPath, std::ios::binary);
  EXPECT_TRUE(set.ParseFromIstream(&in)) << root.descriptorSetPath;
  auto pool = std::make_unique<pb::DescriptorPool>();
  for (const auto& file : set.file()) EXPECT_NE(pool->BuildFile(file), nullptr) << file.name();
  return pool;
}

// Every generated class of every root by its schema name.
const std::map<std::string, const ovpb::MessageClass*>& classesByName() {
  static const auto classes = [] {
    std::map<std::string, const ovpb::MessageClass*> byName;
    for (const auto& root : schemaRoots()) {
      for (const auto* cls : root.messageClasses()) byName[cls->fullName] = cls;
    }
    return byName;
  }();
  return classes;
}

std::shared_ptr<const ovpb::Message> parseOurs(const ovpb::MessageClass& cls,
                                               const ovpb::Bytes& bytes,
                                               const ovpb::ExtensionRegistry& registry) {
  auto builder = cls.newBuilder();
  builder->mergeFromData(bytes, registry);
  return builder->buildPartialMessage();
}

// One root's schema as libprotobuf reads it, beside the root's classes and registry.
class Oracle : public ::testing::TestWithParam<SchemaRoot> {
 protected:
  const SchemaRoot& root = GetParam();
  std::unique_ptr<pb::DescriptorPool> pool = loadPool(root);
  pb::DynamicMessageFactory factory{pool.get()};
  const ovpb::ExtensionRegistry& registry = root.extensionRegistry();
  // Extensions the root's registry does not know would come back as unknown fields, written
  // after the known ones; only known extensions keep the bytes identical.
  RandomMessage::ExtensionFilter knownToRegistry = [this](const pb::FieldDescriptor* extension) {
    auto it = classesByName().find(extension->containing_type()->full_name());
    return it != classesByName().end() && registry.find(*it->second, extension->number());
  };
};

TEST_P(Oracle, EveryClassMatchesLibprotobufByteForByte) {
  uint32_t seed = 1;
  for (const auto* cls : root.messageClasses()) {
    SCOPED_TRACE(cls->fullName);
    const pb::Descriptor* type = pool->FindMessageTypeByName(cls->fullName);
    ASSERT_NE(type, nullptr);
    const pb::Message* prototype = factory.GetPrototype(type);

    auto defaults = parseOurs(*cls, cls->defaultInstance()->data(), registry);
    EXPECT_TRUE(defaults->isEqual(*cls->defaultInstance()));

    for (int round = 0; round < kRoundsPerClass; ++round) {
      std::unique_ptr<pb::Message> theirs(prototype->New());
      RandomMessage(seed++, factory, knownToRegistry).fill(*theirs);
      const std::string theirBytes = theirs->SerializePartialAsString();
      const ovpb::Bytes bytes(theirBytes.begin(), theirBytes.end());

      std::shared_ptr<const ovpb::Message> ours;
      try {
        ours = parseOurs(*cls, bytes, registry);
      } catch (const ovpb::ProtocolBufferException& e) {
        FAIL() << "our parse refused libprotobuf's encoding: " << e.what() << "\n"
               << theirs->DebugString();
      }
      ASSERT_EQ(ours->data(), bytes) << theirs->DebugString() << "\nours:\n" << ours->description();

      std::unique_ptr<pb::Message> back(prototype->New());
      const ovpb::Bytes ourBytes = ours->data();
      pb::io::CodedInputStream input(ourBytes.data(), static_cast<int>(ourBytes.size()));
      input.SetExtensionRegistry(pool.get(), &factory);
      ASSERT_TRUE(back->MergePartialFromCodedStream(&input));
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*theirs, *back));

      auto again = parseOurs(*cls, ourBytes, registry);
      EXPECT_TRUE(again->isEqual(*ours));
      EXPECT_EQ(again->hash(), ours->hash());
      EXPECT_EQ(again->description(), ours->description());
      EXPECT_EQ(ours->isInitialized(), theirs->IsInitialized());
    }
  }
}

// Clears every field but the required ones, at any depth.
void keepOnlyRequired(pb::Message& message) {
  const pb::Reflection* reflection = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (!field->is_required()) {
      reflection->ClearField(&message, field);
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      keepOnlyRequired(*reflection->MutableMessage(&message, field));
    }
  }
}

// A parse puts its message where the last parse's message of the class lay, and sets only the
// fields it reads: every other field must start from its default, however that memory was left.
TEST_P(Oracle, AFreshMessageHoldsOnlyWhatItReadWhereAFullOneLay) {
  uint32_t seed = 1;
  for (const auto* cls : root.messageClasses()) {
    if (cls->parseFromData == nullptr) continue;
    SCOPED_TRACE(cls->fullName);
    const pb::Message* prototype = factory.GetPrototype(pool->FindMessageTypeByName(cls->fullName));
    for (int round = 0; round < kRoundsPerClass; ++round) {
      std::unique_ptr<pb::Message> theirs(prototype->New());
      RandomMessage(seed++, factory, knownToRegistry).fill(*theirs);
      // Nesting may stop above a required field; such a message is refused whole.
      if (!theirs->IsInitialized()) continue;
      const std::string fullBytes = theirs->SerializeAsString();
      cls->parseFromData(ovpb::Bytes(fullBytes.begin(), fullBytes.end()), registry).reset();

      keepOnlyRequired(*theirs);
      const std::string leastBytes = theirs->SerializeAsString();
      const ovpb::Bytes least(leastBytes.begin(), leastBytes.end());
      auto fresh = cls->parseFromData(least, registry);
      ASSERT_EQ(fresh->data(), least);
    }
  }
}

// The varint of `value` in exactly `bytes` bytes, padded with continued zero groups; `value` must
// fit 7 * `bytes` bits.
std::string paddedVarint(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i, value >>= 7) {
    out += static_cast<char>((value & 0x7F) | (i + 1 < bytes ? 0x80 : 0));
  }
  return out;
}

uint64_t readVarint(const std::string& bytes, size_t& at) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<uint8_t>(bytes.at(at++));
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
  }
}

// One top-level field of an encoding: its tag's place, and for a length-delimited field its
// length's place and value.
struct FieldPlace {
  size_t tagStart, tagEnd;
  uint64_t tag;
  bool delimited;
  size_t lengthStart, lengthEnd;
  uint64_t length;
};

std::vector<FieldPlace> topLevelFields(const std::string& bytes) {
  std::vector<FieldPlace> fields;
  size_t at = 0;
  while (at < bytes.size()) {
    FieldPlace f{at, 0, 0, false, 0, 0, 0};
    f.tag = readVarint(bytes, at);
    f.tagEnd = at;
    switch (f.tag & 7) {
      case 0:
        readVarint(bytes, at);
        break;
      case 1:
        at += 8;
        break;
      case 5:
        at += 4;
        break;
      case 2:
        f.delimited = true;
        f.lengthStart = at;
        f.length = readVarint(bytes, at);
        f.lengthEnd = at;
        at += f.length;
        break;
      default:
        ADD_FAILURE() << "wire type " << (f.tag & 7);
        return fields;
    }
    fields.push_back(f);
  }
  return fields;
}

// A tag or a length written otherwise: libprotobuf's parse reads both as 32-bit varints of at
// most five bytes, and a length below 2^31.
struct VarintShape {
  const char* name;
  bool ofLength;  // else of the tag
  std::function<std::string(uint64_t)> write;
};

const std::vector<VarintShape>& varintShapes() {
  static const std::vector<VarintShape> shapes = {
      {"tag padded to five bytes", false, [](uint64_t v) { return paddedVarint(v, 5); }},
      {"tag padded to six bytes", false, [](uint64_t v) { return paddedVarint(v, 6); }},
      {"tag padded to ten bytes", false, [](uint64_t v) { return paddedVarint(v, 10); }},
      {"length padded to five bytes", true, [](uint64_t v) { return paddedVarint(v, 5); }},
      {"length padded to six bytes", true, [](uint64_t v) { return paddedVarint(v, 6); }},
      {"length padded to ten bytes", true, [](uint64_t v) { return paddedVarint(v, 10); }},
      {"length plus 2^31", true, [](uint64_t v) { return paddedVarint(v + (1ull << 31), 5); }},
      {"length plus 2^32", true, [](uint64_t v) { return paddedVarint(v + (1ull << 32), 5); }},
      {"length plus 2^35", true, [](uint64_t v) { return paddedVarint(v + (1ull << 35), 6); }},
      {"length plus 2^63", true, [](uint64_t v) { return paddedVarint(v + (1ull << 63), 10); }},
  };
  return shapes;
}

// Each top-level tag and length of random messages of every class, written in each shape: our
// parse takes exactly what libprotobuf's takes, and then the same message.
TEST_P(Oracle, RefusesTheTagsAndLengthsLibprotobufRefuses) {
  uint32_t seed = 7;
  for (const auto* cls : root.messageClasses()) {
    SCOPED_TRACE(cls->fullName);
    const pb::Message* prototype = factory.GetPrototype(pool->FindMessageTypeByName(cls->fullName));
    for (int round = 0; round < 3; ++round) {
      std::unique_ptr<pb::Message> sample(prototype->New());
      RandomMessage(seed++, factory, knownToRegistry).fill(*sample);
      const std::string bytes = sample->SerializePartialAsString();
      for (const FieldPlace& f : topLevelFields(bytes)) {
        for (const VarintShape& shape : varintShapes()) {
          if (shape.ofLength && !f.delimited) continue;
          const size_t start = shape.ofLength ? f.lengthStart : f.tagStart;
          const size_t end = shape.ofLength ? f.lengthEnd : f.tagEnd;
          const std::string input = bytes.substr(0, start) +
                                    shape.write(shape.ofLength ? f.length : f.tag) +
                                    bytes.substr(end);
          SCOPED_TRACE(shape.name);
          std::unique_ptr<pb::Message> theirs(prototype->New());
          pb::io::CodedInputStream stream(reinterpret_cast<const uint8_t*>(input.data()),
                                          static_cast<int>(input.size()));
          stream.SetExtensionRegistry(pool.get(), &factory);
          const bool theyTake = theirs->MergePartialFromCodedStream(&stream);
          std::shared_ptr<const ovpb::Message> ours;
          try {
            ours = parseOurs(*cls, ovpb::Bytes(input.begin(), input.end()), registry);
          } catch (const ovpb::ProtocolBufferException&) {
          }
          ASSERT_EQ(ours != nullptr, theyTake);
          if (ours != nullptr) {
            EXPECT_EQ(ovpb::Bytes(ours->data()), ovpb::Bytes(bytes.begin(), bytes.end()));
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllRoots, Oracle, ::testing::ValuesIn(schemaRoots()),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
