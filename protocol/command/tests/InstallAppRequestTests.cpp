/*
 * Checks how a list of apps to install is encoded inside a CommandRequest, and which faults in one
 * list element make the whole request fail to decode. The tests start from a complete element
 * builder, change one part of it and then encode or parse the result. They also pin down presence:
 * an empty signature or an empty list is not the same as an unset one.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/command/tests/CommandTestSupport.h"

namespace {

using namespace commandtest;

// Without the install url the package is incomplete, so buildPartial() is needed to hand it out at
// all.
std::shared_ptr<const App> package(bool withInstallUrl) {
  auto builder = App::builder();
  builder
      .setIdentifier(App_AppIdentifier::builder()
                         .setAppType(2)
                         .setBundleId("com.a")
                         .setVersionId("1.0")
                         .build())
      .setName("A")
      .setAppManaged(true)
      .setAppRequired(false);
  if (withInstallUrl) builder.setInstallUrl("https://h/a.zip");
  return builder.buildPartial();
}

// Returns the builder rather than a message, so that each caller can clear or replace a single
// field and still start from valid values.
InstallAppRequest_InstallApp_Builder completeElement() {
  auto builder = InstallAppRequest_InstallApp::builder();
  builder.setIdentifier(appIdentifier(2, "com.a"))
      .setAvailability(1)
      .setApp(package(true))
      .setSignature("ab12");
  return builder;
}

TEST(InstallAppRequest, AvailabilityCheck) {
  const std::pair<int32_t, bool> cases[] = {{0, false}, {1, true},  {2, true},
                                            {3, true},  {4, false}, {-1, false}};
  for (const auto& [value, valid] : cases) {
    EXPECT_EQ(InstallAvailabilityIsValidValue(value), valid) << value;
  }
}

TEST(InstallAppRequest, ElementsDecideWhetherTheCheckinRequestDecodes) {
  // The change callback alters a complete element before encoding. The expect callback runs on the
  // received element, so rows that must not decode leave it as nullptr.
  struct Case {
    const char* name;
    std::function<void(InstallAppRequest_InstallApp_Builder&)> change;
    bool decodes;
    std::function<void(const InstallAppRequest_InstallApp&)> expect;
  };
  const Case cases[] = {
      {"complete element", [](auto&) {}, true,
       [](const InstallAppRequest_InstallApp& element) {
         EXPECT_EQ(element.app()->installUrl(), "https://h/a.zip");
         EXPECT_TRUE(element.app()->identifier()->hasVersionId());
         EXPECT_EQ(element.signature(), "ab12");
       }},
      {"element without app reads the default package", [](auto& b) { b.clearApp(); }, true,
       [](const InstallAppRequest_InstallApp& element) {
         EXPECT_FALSE(element.hasApp());
         EXPECT_FALSE(element.app()->hasInstallUrl());
         EXPECT_EQ(element.app()->identifier()->bundleId(), "");
         // Compares the pointers, not the contents: an unset app reads as the shared default
         // instance, so nested getters can be chained without a null check.
         EXPECT_EQ(element.app(), App::defaultInstance());
       }},
      {"present but empty signature still counts as present", [](auto& b) { b.setSignature(""); },
       true,
       [](const InstallAppRequest_InstallApp& element) {
         EXPECT_TRUE(element.hasSignature());
         EXPECT_EQ(element.signature(), "");
       }},
      {"element without signature", [](auto& b) { b.clearSignature(); }, true,
       [](const InstallAppRequest_InstallApp& element) { EXPECT_FALSE(element.hasSignature()); }},
      {"package without download address", [](auto& b) { b.setApp(package(false)); }, false,
       nullptr},
      {"element without identifier", [](auto& b) { b.clearIdentifier(); }, false, nullptr},
      {"availability 0", [](auto& b) { b.setAvailability(0); }, false, nullptr},
      {"availability 4", [](auto& b) { b.setAvailability(4); }, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto element = completeElement();
    c.change(element);
    auto install =
        InstallAppRequest::builder().addInstallApps(element.buildPartial()).buildPartial();
    // Every level uses buildPartial(), because the fault has to reach the bytes and be found by
    // the parser, not by the sender's build(). Availability 0 or 4 ends up as an unset required
    // field once parsed.
    auto bytes = idleRequest()
                     .setCommand(command(20, "u1"))
                     .setExtension(InstallAppRequest::request(), install)
                     .buildPartial()
                     ->data();
    std::shared_ptr<const CommandRequest> request;
    EXPECT_EQ(failureKind([&] {
                request = CommandRequest::parseFromData(bytes, CommandRoot::extensionRegistry());
              }),
              c.decodes ? "none" : "UninitializedMessage");
    if (c.decodes) {
      auto received = request->getExtension(InstallAppRequest::request());
      // ASSERT stops the test here, since installAppsAtIndex(0) throws on an empty list.
      ASSERT_EQ(received->installApps().size(), 1u);
      c.expect(*received->installAppsAtIndex(0));
    }
  }
}

TEST(InstallAppRequest, RefusedAvailabilityIsKeptAndWrittenBack) {
  // identifier {appType 2, bundleId "a"}, availability 4
  const char* input = "0A 06 08 02 12 02 63 61 10 04";
  auto element =
      InstallAppRequest_InstallApp::builder().mergeFromData(fromHex(input)).buildPartial();
  // The refused 4 leaves availability unset, so the getter gives the default 1. A caller that must
  // tell the two apart has to ask hasAvailability().
  EXPECT_FALSE(element->hasAvailability());
  EXPECT_EQ(element->availability(), 1);
  EXPECT_EQ(unknownVarints(*element, 2), std::vector<uint64_t>{4});
  EXPECT_FALSE(element->isInitialized());
  // The unknown value follows the known identifier in the input already, so writing known fields
  // first gives back identical bytes.
  EXPECT_EQ(toHex(element->data()), input);
}

TEST(InstallAppRequest, GoldenBytesOfAnElementWithAnEmptySignature) {
  auto element = completeElement().clearApp().setSignature("").build();
  // The identifier takes 11 bytes with its header, availability 2 and the empty signature 2 (22
  // 00), which makes the 15, or 0F, seen as the element length below. The cleared app writes
  // nothing.
  EXPECT_EQ(toHex(element->data()), "0A 09 08 02 12 05 63 6F 6D 2E 61 10 01 22 00");
  auto install =
      InstallAppRequest::builder().addInstallApps(element).addInstallApps(element).build();
  // The same element was added twice and is written twice: the list does not drop duplicates.
  EXPECT_EQ(toHex(install->data()),
            "0A 0F 0A 09 08 02 12 05 63 6F 6D 2E 61 10 01 22 00 "
            "0A 0F 0A 09 08 02 12 05 63 6F 6D 2E 61 10 01 22 00");
  auto parsed = InstallAppRequest::parseFromData(install->data());
  EXPECT_EQ(parsed->installApps().size(), 2u);
  EXPECT_TRUE(parsed->isEqual(*install));
}

TEST(InstallAppRequest, AbsentAndPresentEmptyListsDiffer) {
  auto absent = InstallAppRequest::builder().build();
  auto empty = InstallAppRequest::builder().setInstallAppsArray({}).build();
  EXPECT_TRUE(empty->installApps().empty());
  EXPECT_TRUE(empty->data().empty());
  // An empty list that was set writes no bytes, yet differs from an unset one. The difference
  // exists in memory and cannot be carried over the wire.
  EXPECT_FALSE(absent->isEqual(*empty));
  EXPECT_TRUE(absent->isEqual(*InstallAppRequest::defaultInstance()));
  EXPECT_THROW(absent->installAppsAtIndex(0), std::out_of_range);
}

}  // namespace
