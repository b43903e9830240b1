/*
 * Checks how configuration status reports and their items are encoded, printed, parsed and
 * refused. Expected wire bytes are hex strings compared through toHex and fromHex. build() and
 * parseFromData() enforce the required fields, while buildPartial() lets a test look at an
 * incomplete message. The tests share only appliedItem(), which makes a fresh builder on each
 * call, so no test depends on another.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/configurations/tests/ConfigurationTestSupport.h"

namespace {

using Item = ConfigurationStatusInformation_ConfigurationStatusItem;
using AppItem = AndroidAppConfigurationStatusInformation_AndroidAppConfigurationStatusItem;

// An item as the check-in engine fills it for an applied configuration.
Item::Builder appliedItem() {
  auto builder = Item::builder();
  // Priority 0 and the empty error text count as present once set, which gives the 20 00 and 3A 00
  // in the expected bytes.
  builder.setIdentifier("a").setUuid("b").setName("c").setPriority(0).setType(15).setStatus(2);
  builder.setErrorLogMessage("");
  return builder;
}

TEST(ConfigurationStatus, EncodesAndPrintsItemsAsSent) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<const ovpb::Message>()> make;
    std::string hex;
    std::string printed;
  };
  // Fields come out in field-number order, so type (8) is last although it is set before status
  // (5). UINT64_MAX takes nine FF bytes and 01, and prints as -1 because the printed form is
  // signed. In the nested report, 0A 10 announces 16 bytes of item: three strings of 3, two
  // varints of 2 and the error text of 3.
  const Case cases[] = {
      {"report without items", [] { return ConfigurationStatusInformation::builder().build(); }, "",
       ""},
      {"applied item with an empty error text", [] { return appliedItem().build(); },
       "0A 01 61 12 01 62 1A 01 63 20 00 28 02 3A 00 40 0F",
       "identifier: a\nuuid: b\nname: c\npriority: 0\nstatus: 2\nerrorLogMessage: \ntype: 15\n"},
      {"largest lastStatusUpdateMsec",
       [] { return Item::builder().setLastStatusUpdateMsec(UINT64_MAX).buildPartial(); },
       "30 FF FF FF FF FF FF FF FF FF 01", "lastStatusUpdateMsec: -1\n"},
      {"report holding one item",
       [] {
         return ConfigurationStatusInformation::builder()
             .addConfigurationStatusItems(appliedItem().setErrorLogMessage("e").clearType().build())
             .build();
       },
       "0A 10 0A 01 61 12 01 62 1A 01 63 20 00 28 02 3A 01 65",
       "configurationStatusItems {\n  identifier: a\n  uuid: b\n  name: c\n  priority: 0\n"
       "  status: 2\n  errorLogMessage: e\n}\n"},
      {"application item",
       [] { return AppItem::builder().setUuid("u").setPackageName("p").setStatus(7).build(); },
       "0A 01 75 12 01 70 18 07", "uuid: u\npackageName: p\nstatus: 7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = c.make();
    EXPECT_EQ(toHex(message->data()), c.hex);
    EXPECT_EQ(message->description(), c.printed);
  }
  // Field 6 arrives ahead of the lower numbers and still parses. Status 28 01 has to be there, or
  // parseFromData() would refuse the item.
  auto parsed =
      Item::parseFromData(fromHex("30 FF FF FF FF FF FF FF FF FF 01 0A 00 12 00 1A 00 "
                                  "20 00 28 01"));
  EXPECT_EQ(parsed->lastStatusUpdateMsec(), UINT64_MAX);
}

TEST(ConfigurationStatus, ItemWithoutStatusIsRefusedAtEveryLevel) {
  auto builder = appliedItem();
  builder.clearStatus();
  auto item = builder.buildPartial();
  EXPECT_FALSE(item->isInitialized());
  EXPECT_FALSE(item->hasStatus());
  // An absent status reads as 1, so only hasStatus() tells it from a 1 that was set.
  EXPECT_EQ(item->status(), 1);

  auto noStatus = appliedItem();
  noStatus.clearStatus();
  EXPECT_EQ(failureKind([&] { noStatus.build(); }), "UninitializedMessage");
  EXPECT_EQ(failureKind([&] {
              ConfigurationStatusInformation::builder().addConfigurationStatusItems(item).build();
            }),
            "UninitializedMessage");
  // The 13 bytes (0D) of the nested item are well formed but lack status, so the failure comes
  // from the required-field check reaching into the report's items.
  EXPECT_EQ(failureKind([&] {
              ConfigurationStatusInformation::parseFromData(
                  fromHex("0A 0D 0A 01 61 12 01 62 1A 01 63 20 00 3A 00"));
            }),
            "UninitializedMessage");
  EXPECT_EQ(failureKind([] { AppItem::parseFromData(fromHex("0A 01 75 12 01 70")); }),
            "UninitializedMessage");
}

TEST(ConfigurationStatus, EnumValuesOutsideTheirSetsBecomeUnknownFields) {
  const std::string itemHead = "0A 01 61 12 01 62 1A 01 63 20 00";
  struct Case {
    const char* name;
    std::function<std::shared_ptr<const ovpb::Message>(const std::string&)> parsePartial;
    std::string validHex;
    std::string badHex;
    int32_t number;
    uint64_t stored;
    bool initialized;
  };
  const auto item = [](const std::string& hex) { return parsePartial<Item>(hex); };
  const auto appItem = [](const std::string& hex) { return parsePartial<AppItem>(hex); };
  // The unknown field keeps the raw 64-bit varint, so status -1 is stored as UINT64_MAX. Type 46
  // (2E) leaves the item initialized because type is optional, whereas a rejected status counts as
  // missing.
  const Case cases[] = {
      {"item status 0", item, itemHead, "28 00", 5, 0, false},
      {"item status 8", item, itemHead, "28 08", 5, 8, false},
      {"item status -1", item, itemHead, "28 FF FF FF FF FF FF FF FF FF 01", 5, UINT64_MAX, false},
      {"item type 46", item, itemHead + " 28 02", "40 2E", 8, 46, true},
      {"application item status 0", appItem, "0A 01 75 12 01 70", "18 00", 3, 0, false},
      {"application item status 8", appItem, "0A 01 75 12 01 70", "18 08", 3, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad field goes in first and must come out last, since unknown fields are written after
    // the known ones.
    auto message = c.parsePartial(c.badHex + " " + c.validHex);
    EXPECT_EQ(message->isInitialized(), c.initialized);
    EXPECT_EQ(message->unknownFields()->fields().at(c.number).varints,
              std::vector<uint64_t>{c.stored});
    EXPECT_EQ(toHex(message->data()), c.validHex + " " + c.badHex);
  }
  auto typeless = Item::parseFromData(fromHex(itemHead + " 28 02 40 2E"));
  EXPECT_FALSE(typeless->hasType());
  EXPECT_EQ(typeless->type(), 0);
}

}  // namespace
