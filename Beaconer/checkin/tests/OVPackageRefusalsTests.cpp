#include "Beaconer/checkin/OVPackageRefusals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/storage/OVDamagedFiles.h"
#include "foundation/storage/OVStoredRecord.h"
#include "testsupport/OVFailingReads.h"
#include "testsupport/OVFileSizeLimit.h"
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
    refusals.taken(*front);
  }
  return found;
}

// Refusals are read back by a later launch as they were kept, the server's bytes included (they
// need not be property-list text), in their order; more packages of a command already kept join
// its refusal, each once; each taken refusal is gone from the record, and the record with the
// last one.
TEST(OVPackageRefusalsTest, RefusalsOutliveTheLaunchUntilTaken) {
  OVTestHome home;
  const fs::path record = OVPackageRefusals::plistURL(home.settings());
  fs::create_directories(record.parent_path());
  const Refusal first{"CMD-1", {"com.bad\xff"s, "com.cut\0here"s}};
  const Refusal second{"CMD-2", {"com.full"}};
  const Refusal firstAgain{"CMD-1", {"com.bad\xff"s, "com.later"}};
  {
    OVPackageRefusals refusals(home.settings());
    EXPECT_TRUE(refusals.empty());
    EXPECT_TRUE(refusals.add(first));
    EXPECT_TRUE(refusals.add(second));
    EXPECT_TRUE(refusals.add(firstAgain));
  }
  ASSERT_TRUE(fs::exists(record));
  {
    OVPackageRefusals refusals(home.settings());
    ASSERT_EQ(
        refusals.all(),
        (std::vector<Refusal>{{"CMD-1", {"com.bad\xff"s, "com.cut\0here"s, "com.later"}}, second}));
    // Packages that joined a refusal after its report went out wait for a report of their own.
    const Refusal reported = *refusals.front();
    EXPECT_TRUE(refusals.add({"CMD-1", {"com.joined"}}));
    refusals.taken(reported);
    EXPECT_EQ(refusals.front(), (Refusal{"CMD-1", {"com.joined"}}));
    refusals.taken(*refusals.front());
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
    EXPECT_TRUE(refusals.add({"CMD-3", {"com.full"}}));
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
  ASSERT_TRUE(OVPackageRefusals(home.settings()).add(earlier));

  OVPackageRefusals refusals(home.settings());
  {
    OVNoFreeDescriptors none;
    EXPECT_TRUE(refusals.empty());
  }
  const Refusal now{"CMD-5", {"com.now"}};
  OVError error;
  EXPECT_FALSE(refusals.add(now, &error));
  EXPECT_FALSE(error.description.empty());
  EXPECT_EQ(refusals.front(), now);
  EXPECT_EQ(readBack(home.settings()), std::vector<Refusal>{earlier});
}

// A write that fails (a full disk) says so, and the refusal is still reported from memory by
// this launch.
TEST(OVPackageRefusalsTest, ARefusalThatCannotBeWrittenIsKeptForTheLaunch) {
  OVTestHome home;
  const fs::path record = OVPackageRefusals::plistURL(home.settings());
  fs::create_directories(record.parent_path());
  OVPackageRefusals refusals(home.settings());
  const Refusal refusal{"CMD-6", {"com.unwritten"}};
  OVError error;
  {
    OVFileSizeLimit full(16);
    EXPECT_FALSE(refusals.add(refusal, &error));
  }
  EXPECT_FALSE(error.description.empty());
  EXPECT_EQ(refusals.all(), std::vector<Refusal>{refusal});
  EXPECT_FALSE(refusals.empty());
  EXPECT_FALSE(fs::exists(record));
}

// A record written before refusals carried their checksum is still read and reported, oldest
// first, and the next change writes it in the checked form.
TEST(OVPackageRefusalsTest, ARecordOfTheEarlierFormIsReadAndReported) {
  OVTestHome home;
  const fs::path record = OVPackageRefusals::plistURL(home.settings());
  fs::create_directories(record.parent_path());
  auto data = [](const std::string& text) {
    return OVPlistValue(OVPlistData(text.begin(), text.end()));
  };
  auto entry = [&](const std::string& uuid, const std::vector<std::string>& bundleIDs) {
    OVPlistArray list;
    for (const std::string& bundleID : bundleIDs) list.push_back(data(bundleID));
    return OVPlistValue(
        OVPlistDictionary{{"CommandUUID", data(uuid)}, {"BundleIDs", OVPlistValue(list)}});
  };
  ASSERT_TRUE(OVStoredRecord(kOVPackageRefusalsFile, home.settings())
                  .write(OVPlistValue(OVPlistDictionary{
                      {"Refusals", OVPlistValue(OVPlistArray{entry("OLD-1", {"com.a", "com.b"}),
                                                             entry("OLD-2", {"com.c"})})}})));
  {
    OVPackageRefusals refusals(home.settings());
    EXPECT_EQ(refusals.front(), (Refusal{"OLD-1", {"com.a", "com.b"}}));
    refusals.taken(*refusals.front());
  }
  EXPECT_EQ(ovu_damagedCopiesOf(record).size(), 0u);
  EXPECT_EQ(readBack(home.settings()), (std::vector<Refusal>{{"OLD-2", {"com.c"}}}));
}

// Every single-byte change and every cut of a record of two refusals: what is read is never a
// refusal that was not kept (no garbled text reaches the server), a change costs at most the
// refusal it falls in, a cut only the refusals it reaches, and a record that did not read whole
// is set aside. Each byte takes a value of each kind the reading tells apart: another character
// of a refusal's fields, the character that starts a refusal, one outside both, and the byte
// with its lowest bit flipped.
TEST(OVPackageRefusalsTest, DamageCostsAtMostTheRefusalItFallsIn) {
  const std::vector<Refusal> kept = {{"CMD-A", {"com.first.a", "com.first.b"}},
                                     {"CMD-B", {"com.second"}}};
  std::string whole;
  {
    OVTestHome home;
    const fs::path record = OVPackageRefusals::plistURL(home.settings());
    fs::create_directories(record.parent_path());
    OVPackageRefusals refusals(home.settings());
    for (const Refusal& refusal : kept) ASSERT_TRUE(refusals.add(refusal));
    whole = ovTestReadFile(record);
  }
  // Where each refusal's text ends in the record, for the cuts.
  std::vector<size_t> ends;
  for (size_t at = whole.find("r1 "); at != std::string::npos; at = whole.find("r1 ", at + 1)) {
    ends.push_back(whole.find('<', at));
  }
  ASSERT_EQ(ends.size(), kept.size());

  struct Damage {
    std::string bytes;
    // How many refusals must be read at least.
    size_t least = 0;
    std::string what;
  };
  std::vector<Damage> damages;
  for (size_t at = 0; at < whole.size(); ++at) {
    for (char value : {'0', 'r', '\xff', static_cast<char>(whole[at] ^ 1)}) {
      if (value == whole[at]) continue;
      std::string bytes = whole;
      bytes[at] = value;
      damages.push_back({std::move(bytes), kept.size() - 1,
                         "byte " + std::to_string(at) + " changed to " + std::to_string(value)});
    }
  }
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    const size_t before = static_cast<size_t>(
        std::count_if(ends.begin(), ends.end(), [&](size_t end) { return end <= cut; }));
    damages.push_back({whole.substr(0, cut), before, "cut at " + std::to_string(cut)});
  }

  auto keptInOrder = [&](const std::vector<Refusal>& read) {
    size_t next = 0;
    for (const Refusal& refusal : read) {
      while (next < kept.size() && !(kept[next] == refusal)) ++next;
      if (next == kept.size()) return false;
      ++next;
    }
    return true;
  };
  // Each case writes the record anew where it is damaged, which waits on the disk: the cases
  // are shared among a few homes read side by side.
  OVConsoleRecorder console;
  constexpr size_t kHomes = 4;
  std::vector<std::vector<std::string>> failures(kHomes);
  std::vector<std::thread> readers;
  for (size_t part = 0; part < kHomes; ++part) {
    readers.emplace_back([&, part] {
      OVTestHome home;
      const fs::path record = OVPackageRefusals::plistURL(home.settings());
      fs::create_directories(record.parent_path());
      for (size_t i = part; i < damages.size(); i += kHomes) {
        const Damage& damage = damages[i];
        for (const fs::path& copy : ovu_damagedCopiesOf(record)) fs::remove(copy);
        ovTestWriteFile(record, damage.bytes);
        const std::vector<Refusal> read = OVPackageRefusals(home.settings()).all();
        if (!keptInOrder(read)) failures[part].push_back(damage.what + ": a refusal not kept");
        if (read.size() < damage.least) failures[part].push_back(damage.what + ": too few read");
        if (!damage.bytes.empty() && read.size() < kept.size() &&
            ovu_damagedCopiesOf(record).size() != 1) {
          failures[part].push_back(damage.what + ": not set aside");
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (const std::vector<std::string>& found : failures) EXPECT_THAT(found, ::testing::IsEmpty());
  EXPECT_GT(damages.size(), whole.size() * 4);
}

}  // namespace
