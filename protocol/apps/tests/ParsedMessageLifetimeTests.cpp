// The messages one parse makes share their memory; each must still live exactly as long as the
// last pointer to it, whichever message or thread holds it. (Under the sanitizers a message freed
// too early, or memory never freed, fails these.)
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "protocol/apps/AppsRoot.h"
#include "protocol/runtime/ProtocolBufferException.h"

namespace {

std::shared_ptr<const ApplicationInformation> applicationNumbered(int index) {
  return ApplicationInformation::builder()
      .setIdentifier(
          App_AppIdentifier::builder()
              .setAppType(1)
              .setBundleId("com.example.a-long-bundle-identifier." + std::to_string(index))
              .setVersionId("1." + std::to_string(index))
              .build())
      .setName("An application with a name past the short-string size " + std::to_string(index))
      .setStaticSize(1'000'000u + static_cast<uint64_t>(index))
      .build();
}

TEST(ParsedMessageLifetime, NestedMessageOutlivesItsParentAndItsParse) {
  const auto original = applicationNumbered(7);
  std::shared_ptr<const App_AppIdentifier> identifier;
  {
    auto parsed = ApplicationInformation::parseFromData(original->data());
    identifier = parsed->identifier();
  }
  EXPECT_EQ(identifier->bundleId(), "com.example.a-long-bundle-identifier.7");
  EXPECT_TRUE(identifier->isEqual(*original->identifier()));
}

TEST(ParsedMessageLifetime, MessagesOfManyParsesStayIntactUntilTheLastGoes) {
  std::vector<std::shared_ptr<const ApplicationInformation>> originals;
  std::vector<std::shared_ptr<const ApplicationInformation>> parsed;
  std::vector<std::shared_ptr<const App_AppIdentifier>> identifiers;
  for (int i = 0; i < 200; ++i) {
    originals.push_back(applicationNumbered(i));
    parsed.push_back(ApplicationInformation::parseFromData(originals.back()->data()));
    // Every other parse keeps only its nested message.
    if (i % 2 == 0) {
      identifiers.push_back(parsed.back()->identifier());
      parsed.back() = nullptr;
    }
  }
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      EXPECT_TRUE(identifiers[i / 2]->isEqual(*originals[i]->identifier()));
    } else {
      EXPECT_TRUE(parsed[i]->isEqual(*originals[i]));
      EXPECT_EQ(parsed[i]->data(), originals[i]->data());
    }
  }
}

TEST(ParsedMessageLifetime, LastMessageMayGoOnAnotherThread) {
  const auto original = applicationNumbered(3);
  auto parsed = ApplicationInformation::parseFromData(original->data());
  std::shared_ptr<const App_AppIdentifier> identifier = parsed->identifier();
  parsed = nullptr;
  std::string seenThere;
  std::thread elsewhere([&seenThere, kept = std::move(identifier)]() mutable {
    seenThere = kept->bundleId();
    kept = nullptr;
  });
  elsewhere.join();
  EXPECT_EQ(seenThere, "com.example.a-long-bundle-identifier.3");
  // This thread parses on as before.
  EXPECT_TRUE(ApplicationInformation::parseFromData(original->data())->isEqual(*original));
}

TEST(ParsedMessageLifetime, RefusedParseKeepsNothing) {
  ovpb::Bytes bytes = applicationNumbered(5)->data();
  // The nested identifier comes first and is whole; the input ends inside the name.
  bytes.resize(bytes.size() - 20);
  EXPECT_THROW(ApplicationInformation::parseFromData(bytes), ovpb::ProtocolBufferException);
  // A required field missing after a whole nested message: refused at the build.
  const auto withoutName = ApplicationInformation::builder()
                               .setIdentifier(applicationNumbered(6)->identifier())
                               .buildPartial()
                               ->data();
  EXPECT_THROW(ApplicationInformation::parseFromData(withoutName), ovpb::ProtocolBufferException);
}

}  // namespace
