#include "Beaconer/checkin/OVPackageRefusals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/storage/OVDamagedFiles.h"
#include "testsupport/OVFailingReads.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using namespace std::string_literals;
using Refusal = OVPackageRefusals::Refusal;

namespace {

// Every refusal as a later launch reads it, oldest first.
std::vector<Refusal> readBack(const OVSettings& settings) {
  std::vector<Refusal> found;
  OVPackageRefusals refusals(settings);
  while (std::optional<Refusal> front = refusals.front()) {
    found.push_back(*front);
    refusals.taken();
  }
  return found;
}

// Refusals are read back by a later launch as they were kept, the server's bytes included (they
// need not be property-list text), in their order; the same command sent again replaces its
// refusal; each taken refusal is gone from the record, and the record with the last one.
TEST(OVPackageRefusalsTest, RefusalsOutliveTheLaunchUntilTaken) {
  OVTestHome home;
  const fs::path record = OVPackageRefusals::plistURL(home.settings());
  fs::create_directories(record.parent_path());
  const Refusal first{"CMD-1", {"com.bad\xff"s, "com.cut\0here"s}};
  const Refusal second{"CMD-2", {"com.full"}};
  const Refusal firstAgain{"CMD-1", {"com.bad\xff"s}};
  {
    OVPackageRefusals refusals(home.settings());
    EXPECT_TRUE(refusals.empty());
    refusals.add(first);
    refusals.add(second);
    refusals.add(firstAgain);
  }
  ASSERT_TRUE(fs::exists(record));
  {
    OVPackageRefusals refusals(home.settings());
    ASSERT_EQ(refusals.front(), firstAgain);
    refusals.taken();
  }
  EXPECT_EQ(readBack(home.settings()), std::vector<Refusal>{second});
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(OVPackageRefusals(home.settings()).empty());
}

// A record that can never be read is set aside, logged, and the list starts empty, so that a
// later refusal can be kept at all.
TEST(OVPackageRefusalsTest, ADamagedRecordIsSetAsideAndTheNextRefusalKept) {
  OVTestHome home;
  OVConsoleRecorder console;
  const fs::path record = OVPackageRefusals::plistURL(home.settings());
  ovTestWriteFile(record, "<?xml version=\"1.0\"?><plist><dict><key>Refusals</key>");
  {
    OVPackageRefusals refusals(home.settings());
    EXPECT_TRUE(refusals.empty());
    refusals.add({"CMD-3", {"com.full"}});
  }
  ASSERT_EQ(ovu_damagedCopiesOf(record).size(), 1u);
  EXPECT_TRUE(
      console.contains("The record of the package refusals " + record.string() + " is damaged"));
  EXPECT_EQ(readBack(home.settings()), (std::vector<Refusal>{{"CMD-3", {"com.full"}}}));
}

// A record whose read failed on its way may well hold refusals: it is never written over, and a
// refusal of that launch is kept for its conversation alone.
TEST(OVPackageRefusalsTest, ARecordThatCouldNotBeReadIsNotWrittenOver) {
  if (!kOVTestDescriptorsMayRunOut) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  OVTestHome home;
  fs::create_directories(OVPackageRefusals::plistURL(home.settings()).parent_path());
  const Refusal earlier{"CMD-4", {"com.earlier"}};
  OVPackageRefusals(home.settings()).add(earlier);

  OVPackageRefusals refusals(home.settings());
  {
    OVNoFreeDescriptors none;
    EXPECT_TRUE(refusals.empty());
  }
  const Refusal now{"CMD-5", {"com.now"}};
  refusals.add(now);
  EXPECT_EQ(refusals.front(), now);
  EXPECT_EQ(readBack(home.settings()), std::vector<Refusal>{earlier});
}

}  // namespace
