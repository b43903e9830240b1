// Every generated class against libprotobuf: random messages encoded by libprotobuf must parse
// in our classes and encode back to the very same bytes, and libprotobuf must read our bytes
// back to the same message. Our parse must also be stable: equal, same hash, same printed
// form.
#include <gtest/gtest.h>

#include <fstream>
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

INSTANTIATE_TEST_SUITE_P(AllRoots, Oracle, ::testing::ValuesIn(schemaRoots()),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
