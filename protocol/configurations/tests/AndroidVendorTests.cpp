/*
 * Runs the same required-field checks over four small message classes whose fields must all be
 * present, then covers details of single classes. A table of type-erased parse functions lets one
 * loop handle the classes; for each it takes a complete encoding, removes one field at a time and
 * expects strict parsing to fail, alone and inside the envelope. The remaining tests cover bytes
 * fields, repeated occurrences, wrong wire types and merging of partial messages.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/AndroidTestSupport.h"

namespace {

using android_test::envelopeWith;
using android_test::failureKind;
using android_test::fromHex;
using android_test::toHex;

// How one of the four classes is parsed, checked and re-encoded, whichever it is.
struct Kind {
  const char* name;
  int32_t extension;
  // Strict parsing, which fails when a required field is missing. The partial variant below
  // returns the message anyway, so its state can be inspected.
  std::function<std::shared_ptr<const ovpb::Message>(const ovpb::Bytes&)> parse;
  std::function<std::shared_ptr<const ovpb::Message>(const ovpb::Bytes&)> parsePartial;
  const char* complete;  // every field present
};

// Binds a concrete class to the untyped struct. The lambdas capture nothing and their results
// convert to pointers to the message base class.
template <class T>
Kind kind(const char* name, int32_t extension, const char* complete) {
  return {name, extension, [](const ovpb::Bytes& b) { return T::parseFromData(b); },
          [](const ovpb::Bytes& b) { return T::builder().mergeFromData(b).buildPartial(); },
          complete};
}

const std::vector<Kind>& kinds() {
  // The loop that drops fields relies on the form of these strings: one-byte tags, lengths below
  // 128, fields in ascending order, and each one length-delimited. The linkfold row has six fields
  // of length zero, since an empty value still satisfies the requirement.
  static const std::vector<Kind> all = {
      kind<AndroidZebraConfiguration>("zebra", 118, "0A 03 3C 61 2F"),
      kind<AndroidLinkfoldConfiguration>("linkfold", 119, "0A 00 12 00 1A 00 22 00 2A 00 32 00"),
      kind<AndroidFileDownloadConfiguration>("file download", 121, "0A 02 01 02"),
      kind<AndroidOVTunnelConfiguration>("tunnel", 124, "0A 01 73 12 01 63 1A 01 FF"),
  };
  return all;
}

TEST(AndroidVendorConfigurations, EveryFieldIsRequired) {
  const auto& registry = ConfigurationsRoot::extensionRegistry();
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    const auto complete = fromHex(k.complete);
    EXPECT_EQ(k.parse(complete)->data(), complete);
    EXPECT_EQ(failureKind([&] {
                Configuration::parseFromData(envelopeWith(k.extension, complete), registry);
              }),
              "none");

    auto empty = k.parsePartial({});
    EXPECT_EQ(empty->data().size(), 0u);
    EXPECT_EQ(empty->description(), "");
    EXPECT_FALSE(empty->isInitialized());
    EXPECT_EQ(failureKind([&] { k.parse({}); }), "UninitializedMessage");

    // Leaving out any one field (each is two or more bytes starting at a tag) fails.
    auto parsed = k.parse(complete);
    size_t position = 0;
    while (position < complete.size()) {
      // Tag byte, length byte, then the payload. For the tunnel, 0A 01 73 12 01 63 1A 01 FF, the
      // steps are 3 bytes each, so the positions are 0, 3 and 6 and the loop ends at 9.
      const size_t length = 2 + complete[position + 1];
      ovpb::Bytes without(complete.begin(), complete.begin() + position);
      without.insert(without.end(), complete.begin() + position + length, complete.end());
      SCOPED_TRACE("without the field at byte " + std::to_string(position));
      EXPECT_EQ(failureKind([&] { k.parse(without); }), "UninitializedMessage");
      EXPECT_EQ(failureKind([&] {
                  Configuration::parseFromData(envelopeWith(k.extension, without), registry);
                }),
                "UninitializedMessage");
      // For linkfold the dropped field was empty, so this also shows that an absent field differs
      // from a present empty one.
      EXPECT_FALSE(k.parsePartial(without)->isEqual(*parsed));
      position += length;
    }
  }
}

TEST(AndroidVendorConfigurations, BytesAreKeptExactlyAndTheLaterOccurrenceWins) {
  auto a = AndroidFileDownloadConfiguration::parseFromData(fromHex("0A 02 01 02"));
  auto b = AndroidFileDownloadConfiguration::parseFromData(fromHex("0A 02 01 03"));
  auto c = AndroidFileDownloadConfiguration::builder().setDownloadSettings({1, 2}).build();
  EXPECT_FALSE(a->isEqual(*b));
  EXPECT_TRUE(a->isEqual(*c));
  EXPECT_EQ(a->hash(), c->hash());
  EXPECT_EQ(a->description(), "downloadSettings: <0102>\n");

  // A singular bytes field is replaced by its later occurrence, not appended to: 07 gives way to
  // 08 09.
  auto twice = AndroidFileDownloadConfiguration::parseFromData(fromHex("0A 01 07 0A 02 08 09"));
  EXPECT_EQ(twice->downloadSettings(), (ovpb::Bytes{8, 9}));
  EXPECT_EQ(toHex(twice->data()), "0A 02 08 09");

  // Setting an empty value marks the field as present, so it is written as 2A 00, field 5 with
  // length zero. buildPartial is needed because the other required fields are unset.
  auto emptyPolicy = AndroidLinkfoldConfiguration::builder().setPasscodePolicy({}).buildPartial();
  EXPECT_EQ(toHex(emptyPolicy->data()), "2A 00");
  EXPECT_EQ(emptyPolicy->description(), "passcodePolicy: <>\n");
  EXPECT_FALSE(emptyPolicy->isEqual(*AndroidLinkfoldConfiguration::builder().buildPartial()));
}

TEST(AndroidVendorConfigurations, ServerSentAsVarintStaysUnknown) {
  // 08 05 is field 1 as a varint, while the server is expected as a string. The value does not
  // count as the server, so strict parsing reports a missing field, and the partial message writes
  // it after the known fields.
  const auto input = fromHex("08 05 12 01 63 1A 00");
  EXPECT_EQ(failureKind([&] { AndroidOVTunnelConfiguration::parseFromData(input); }),
            "UninitializedMessage");
  auto partial = AndroidOVTunnelConfiguration::builder().mergeFromData(input).buildPartial();
  EXPECT_FALSE(partial->hasServer());
  EXPECT_EQ(toHex(partial->data()), "12 01 63 1A 00 08 05");
}

TEST(AndroidVendorConfigurations, MergeCopiesOnlyWhatTheOtherHas) {
  auto base = AndroidOVTunnelConfiguration::builder()
                  .setServer("s")
                  .setClientCertAlias("c")
                  .setAndroidOvtunnelVpnSettings({1})
                  .build();
  // Only the alias is present here, so the merge changes 63 to 64 in the middle field and leaves
  // server and settings alone. The default instance has nothing present and therefore changes
  // nothing.
  auto other = AndroidOVTunnelConfiguration::builder().setClientCertAlias("d").buildPartial();
  auto merged = base->toBuilder().mergeFrom(*other).build();
  EXPECT_EQ(toHex(merged->data()), "0A 01 73 12 01 64 1A 01 01");
  auto unchanged =
      base->toBuilder().mergeFrom(*AndroidOVTunnelConfiguration::defaultInstance()).build();
  EXPECT_TRUE(unchanged->isEqual(*base));
}

}  // namespace
