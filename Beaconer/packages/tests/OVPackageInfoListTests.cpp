#include "Beaconer/packages/OVPackageInfoList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Beaconer/packages/OVPackageRegistryIndex.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVDamagedFiles.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/OVBoundedRun.h"
#include "testsupport/OVDamageInPlace.h"
#include "testsupport/OVFailingReads.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVSharedTextArchives.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

// The property-list tree of an archive rendered as XML, so that an archive we write and one
// written by hand compare object by object; UIDs print as {"CF$UID": n} in both.
std::string canonicalXML(const std::string& bytes) {
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return "(not a property list)";
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  std::string text(xml, length);
  free(xml);
  plist_free(root);
  return text;
}

// The records as a launch reads them, one "<bundle id> <state>" each, in order.
std::vector<std::string> statesIn(const OVTestHome& home) {
  std::vector<std::string> states;
  for (const OVPackageInfoPtr& p : OVPackageInfoList(home.settings()).packages()) {
    states.push_back(p->bundleID() + " " + p->state());
  }
  return states;
}

class OVPackageInfoListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home_.settings())));
  }

  fs::path file() { return OVPackageInfoList::plistURL(home_.settings()); }

  OVTestHome home_;
  OVConsoleRecorder console_;
};

TEST_F(OVPackageInfoListTest, FileIsTheKeyedArchiveOfTheHandWrittenLayout) {
  const std::string golden =
      ovTestReadFile(fs::path(OV_PACKAGES_TEST_DIR) / "PackageInfo.golden.plist");
  ASSERT_FALSE(golden.empty());
  {
    const OVScopedLogLevel everything(OVLogLevelProtocol);
    OVPackageInfoList registry(home_.settings());
    registry.addPackage(std::make_shared<OVPackageInfo>("com.example.beta", "1.0", "Beta", "bb22"));
    registry.addPackage(
        std::make_shared<OVPackageInfo>("com.example.alpha", "1.0", "Alpha", "aa11", "Installed"));
    // The second add went to the journal; a save writes the whole registry.
    ASSERT_TRUE(registry.save());
  }
  const std::string written = ovTestReadFile(file());
  EXPECT_THAT(written, ::testing::StartsWith("bplist00"));
  EXPECT_EQ(canonicalXML(written), canonicalXML(golden));

  // And the hand-written file reads as those records.
  ovTestWriteFile(file(), golden);
  OVPackageInfoList loaded(home_.settings());
  auto packages = loaded.packages();
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[0]->description(), "com.example.alpha - 1.0 - Alpha - aa11 - Installed");
  EXPECT_EQ(packages[1]->description(), "com.example.beta - 1.0 - Beta - bb22 - InProgress");
  // Each save is one line below Info and nothing more: the description is the launch's, once.
  EXPECT_TRUE(console_.contains(
      "Detail: The package com.example.alpha is added to the package registry (2 packages)"));
  EXPECT_FALSE(console_.contains("OVP packages information:"));
  console_.clear();
  loaded.setPackageState("Error", "com.example.beta");
  loaded.addPackage(std::make_shared<OVPackageInfo>("com.example.gamma", "1.0", "Gamma", "cc33"));
  ASSERT_TRUE(loaded.save());
  EXPECT_TRUE(console_.lines().empty()) << console_.lines().front();
}

TEST_F(OVPackageInfoListTest, SavedRegistryLoadsWithEqualRecords) {
  {
    OVPackageInfoList registry(home_.settings());
    registry.addPackage(std::make_shared<OVPackageInfo>("com.a", "2.1", "App A", "0a0b"));
    registry.addPackage(std::make_shared<OVPackageInfo>("com.b", "", "", ""));
    registry.setPackageState(OVPackageInfo::kStateInstalled, "com.a");
  }
  OVPackageInfoList loaded(home_.settings());
  OVPackageInfoPtr a = loaded.packageForBundleIdentifier("com.a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bundleID(), "com.a");
  EXPECT_EQ(a->version(), "2.1");
  EXPECT_EQ(a->name(), "App A");
  EXPECT_EQ(a->ovphash(), "0a0b");
  EXPECT_EQ(a->state(), "Installed");
  EXPECT_EQ(loaded.packageStateForBundleIdentifier("com.b"), "InProgress");
  ASSERT_EQ(loaded.installedPackages().size(), 1u);
  EXPECT_EQ(loaded.installedPackages()[0], a);
}

TEST_F(OVPackageInfoListTest, UnknownBundleIdentifiersChangeNothing) {
  OVPackageInfoList registry(home_.settings());
  EXPECT_FALSE(console_.contains("cannot be read"));
  EXPECT_EQ(registry.packageStateForBundleIdentifier("com.unknown"), "Invalid");
  EXPECT_FALSE(registry.packageForBundleIdentifier("com.unknown"));
  registry.setPackageState(OVPackageInfo::kStateError, "com.unknown");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(registry.packages().empty());
  EXPECT_TRUE(registry.installedPackages().empty());
  EXPECT_EQ(OVPackageInfo().state(), "Invalid");
}

TEST_F(OVPackageInfoListTest, RecordsAreSharedUntilReplaced) {
  OVPackageInfoList registry(home_.settings());
  auto first = std::make_shared<OVPackageInfo>("com.a", "1", "A", "h1");
  registry.addPackage(first);
  registry.setPackageState(OVPackageInfo::kStateInstalled, "com.a");
  EXPECT_EQ(first->state(), "Installed");

  auto second = std::make_shared<OVPackageInfo>("com.a", "2", "A", "h2");
  registry.addPackage(second);
  registry.setPackageState(OVPackageInfo::kStateError, "com.a");
  EXPECT_EQ(first->state(), "Installed");
  EXPECT_EQ(second->state(), "Error");
  EXPECT_EQ(registry.packageForBundleIdentifier("com.a"), second);
}

// The description lists every record of a small registry; a large one's description, written
// to the console on every save, stops at a bound and says how many records it left out.
TEST_F(OVPackageInfoListTest, DescriptionListsRecordsUpToItsBound) {
  OVPackageInfoList registry(home_.settings());
  registry.addPackage(std::make_shared<OVPackageInfo>("com.b", "2", "B", "hb"));
  registry.addPackage(std::make_shared<OVPackageInfo>("com.a", "1", "A", "ha"));
  EXPECT_EQ(registry.description(),
            "OVP packages information:\ncom.a - 1 - A - ha - InProgress\n"
            "com.b - 2 - B - hb - InProgress");

  OVPackageInfoList::Packages packages;
  const size_t count = OVPackageInfoList::kDescribedPackages + 7;
  for (size_t i = 0; i < count; ++i) {
    char bundleID[32];
    std::snprintf(bundleID, sizeof bundleID, "com.p%04zu", i);
    packages[bundleID] = std::make_shared<OVPackageInfo>(bundleID, "1", "P", "h");
  }
  ovTestWriteFile(file(), *OVPackageInfoList::archivedData(packages));
  console_.clear();
  OVPackageInfoList large(home_.settings());
  const std::string description = large.description();
  EXPECT_EQ(std::count(description.begin(), description.end(), '\n'),
            static_cast<long>(OVPackageInfoList::kDescribedPackages + 1));
  EXPECT_NE(description.find("\ncom.p0000 - 1 - P - h - InProgress\n"), std::string::npos);
  EXPECT_EQ(description.find("com.p" + std::to_string(OVPackageInfoList::kDescribedPackages)),
            std::string::npos);
  EXPECT_THAT(description, ::testing::EndsWith("\n(and 7 more packages)"));
  EXPECT_EQ(large.packages().size(), count);
  EXPECT_EQ(OVPackageInfoList::packageCountOf(description), count);
  EXPECT_EQ(OVPackageInfoList::packageCountOf(registry.description()), 2u);
  EXPECT_EQ(OVPackageInfoList::packageCountOf(OVPackageInfoList(home_.settings()).description()),
            count);
  EXPECT_EQ(OVPackageInfoList::packageCountOf("OVP packages information:"), 0u);
  // Loading and describing write no list: the launch says where it is.
  EXPECT_FALSE(console_.contains("com.p0000"));
}

// A launch describes the registry from the description its last save left beside it, and reads
// the registry only when that description is missing, damaged or made for another file. The
// description is written once, when the registry is let go, however often it was saved.
TEST_F(OVPackageInfoListTest, DescriptionIsKeptBesideTheFileForTheNextLaunch) {
  const fs::path kept = OVPackageInfoList::descriptionURL(home_.settings());
  const std::string twoRecords =
      "OVP packages information:\ncom.a - 1 - A - ha - Installed\ncom.b - 2 - B - hb - InProgress";
  {
    OVPackageInfoList registry(home_.settings());
    registry.addPackage(std::make_shared<OVPackageInfo>("com.a", "1", "A", "ha"));
    registry.addPackage(std::make_shared<OVPackageInfo>("com.b", "2", "B", "hb"));
    registry.setPackageState(OVPackageInfo::kStateInstalled, "com.a");
    EXPECT_FALSE(fs::exists(kept)) << "not written again at every save";
    // The whole registry in the file, so that a copy of the file alone holds it.
    ASSERT_TRUE(registry.save());
  }
  const std::string written = ovTestReadFile(kept);
  ASSERT_THAT(written, ::testing::EndsWith("\n" + twoRecords));

  // A description that names the file as it is serves the launch in place of the file: one whose
  // text was changed here is what the registry says of itself until a record is wanted.
  // Its first line names the file and ends with the length of the text that follows.
  const std::string stamp = written.substr(0, written.rfind(' ', written.find('\n')));
  const std::string planted = "OVP packages information:\nfrom the kept description";
  ovTestWriteFile(kept, stamp + " " + std::to_string(planted.size()) + "\n" + planted);
  {
    OVPackageInfoList registry(home_.settings());
    EXPECT_EQ(registry.description(), planted);
    EXPECT_EQ(registry.packages().size(), 2u);
    EXPECT_EQ(registry.description(), twoRecords);
  }

  struct Case {
    const char* why;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"missing", [&] { fs::remove(kept); }},
      {"cut short", [&] { ovTestWriteFile(kept, written.substr(0, written.size() - 3)); }},
      {"not a description", [&] { ovTestWriteFile(kept, "PackageInfo"); }},
      {"made for another file",
       [&] {
         ovTestWriteFile(kept, stamp + " " + std::to_string(planted.size()) + "\n" + planted);
         // Another program's registry with the same records, so that only the stamp differs.
         const std::string registryBytes = ovTestReadFile(file());
         fs::remove(file());
         ovTestWriteFile(file(), registryBytes);
       }},
  };
  for (const Case& c : cases) {
    c.spoil();
    OVPackageInfoList registry(home_.settings());
    EXPECT_EQ(registry.description(), twoRecords) << c.why;
    // Described again, so that the next launch need not read the registry.
    EXPECT_THAT(ovTestReadFile(kept), ::testing::EndsWith("\n" + twoRecords)) << c.why;
    EXPECT_EQ(OVPackageInfoList(home_.settings()).description(), twoRecords) << c.why;
  }

  // Without the registry the description is that of an empty one, whatever is kept beside it.
  fs::remove(file());
  EXPECT_EQ(OVPackageInfoList(home_.settings()).description(), "OVP packages information:");
}

// The registry only grows. A file past the bounds of the client's other property lists still
// reads, and the registry refuses a package rather than grow past them.
TEST_F(OVPackageInfoListTest, RegistryNeverOutgrowsWhatItReads) {
  const std::string longName(1024 * 1024, 'n');
  OVPackageInfoList::Packages packages;
  for (int i = 0; i < 20; ++i) {
    const std::string bundleID = "com.large." + std::to_string(i);
    packages[bundleID] = std::make_shared<OVPackageInfo>(
        bundleID, "1", longName + std::to_string(i), "h", "Installed");
  }
  const std::string large = *OVPackageInfoList::archivedData(packages);
  ASSERT_GT(large.size(), kOVMaxPropertyListFileSize);
  ovTestWriteFile(file(), large);
  {
    OVPackageInfoList registry(home_.settings());
    EXPECT_EQ(registry.installedPackages().size(), 20u);
    EXPECT_FALSE(console_.contains("cannot be read"));
    // Too large already: nothing is added, but states still change.
    EXPECT_FALSE(registry.addPackage(std::make_shared<OVPackageInfo>("com.small", "1", "S", "h")));
    EXPECT_TRUE(
        console_.contains("The package registry is full (20 packages): the package "
                          "com.small is not added"));
    EXPECT_EQ(registry.packageStateForBundleIdentifier("com.small"), "Invalid");
    EXPECT_TRUE(ovTestReadFile(file()) == large);
    registry.setPackageState(OVPackageInfo::kStateError, "com.large.3");
  }
  EXPECT_EQ(OVPackageInfoList(home_.settings()).packageStateForBundleIdentifier("com.large.3"),
            "Error");

  // Up to the general bounds a package is added; the one that would pass them is not.
  packages.clear();
  for (int i = 0; i < 15; ++i) {
    const std::string bundleID = "com.large." + std::to_string(i);
    packages[bundleID] =
        std::make_shared<OVPackageInfo>(bundleID, "1", longName + std::to_string(i), "h");
  }
  const std::string nearlyFull = *OVPackageInfoList::archivedData(packages);
  ovTestWriteFile(file(), nearlyFull);
  console_.clear();
  {
    OVPackageInfoList registry(home_.settings());
    EXPECT_FALSE(registry.addPackage(
        std::make_shared<OVPackageInfo>("com.too.large", "1", longName + longName, "h")));
    EXPECT_TRUE(console_.contains("the package com.too.large is not added"));
    EXPECT_TRUE(ovTestReadFile(file()) == nearlyFull);
    EXPECT_TRUE(registry.addPackage(std::make_shared<OVPackageInfo>("com.small", "1", "S", "h")));
  }
  OVPackageInfoList reloaded(home_.settings());
  EXPECT_EQ(reloaded.packages().size(), 16u);
  EXPECT_EQ(reloaded.packageStateForBundleIdentifier("com.too.large"), "Invalid");
}

// A launch that only adds finds a registry already past the general bounds full from its file
// alone, before it reads a record: the refusal counts no records.
TEST_F(OVPackageInfoListTest, RegistryPastTheBoundsRefusesBeforeReadingItsRecords) {
  OVPackageInfoList::Packages packages;
  for (int i = 0; i < 60000; ++i) {
    const std::string bundleID = "com.example.package" + std::to_string(i);
    packages[bundleID] = std::make_shared<OVPackageInfo>(bundleID, "1." + std::to_string(i),
                                                         "Package", "h", "Installed");
  }
  const std::string full = *OVPackageInfoList::archivedData(packages);
  ASSERT_FALSE(ovu_propertyListIsWithinBounds(full));
  ovTestWriteFile(file(), full);
  // The first launch describes the registry and keeps the description beside it.
  { OVPackageInfoList described(home_.settings()); }
  OVPackageInfoList registry(home_.settings());
  console_.clear();
  EXPECT_FALSE(registry.addPackage(std::make_shared<OVPackageInfo>("com.new", "1", "N", "h")));
  EXPECT_TRUE(console_.contains(
      "The package registry is full: the package com.new is not added (Error Domain="));
  EXPECT_TRUE(console_.contains("values"));
  EXPECT_TRUE(ovTestReadFile(file()) == full);
  EXPECT_EQ(registry.packageStateForBundleIdentifier("com.new"), "Invalid");
  EXPECT_EQ(registry.packages().size(), packages.size());
}

// The registry's archive keeps what it counts against the bounds where a reader finds it
// without the records: a new package beside a registry at the bounds is refused from that count,
// without archiving every record again, while one that still fits is added. Readers that know
// nothing of the count read the records as before.
TEST_F(OVPackageInfoListTest, AFullRegistryRefusesANewPackageFromTheCountItsWriterKept) {
  auto recordsOf = [](size_t count) {
    OVPackageInfoList::Packages packages;
    for (size_t i = 0; i < count; ++i) {
      char bundleID[40];
      std::snprintf(bundleID, sizeof bundleID, "com.example.package%06zu", i);
      packages[bundleID] = std::make_shared<OVPackageInfo>(bundleID, "1", "P", "h", "Installed");
    }
    return packages;
  };
  auto fits = [&](size_t count) {
    OVPropertyListExtent extent;
    return OVPackageInfoList::archivedData(recordsOf(count), nullptr, &extent) &&
           ovu_propertyListExtentIsWithinBounds(extent, OVPropertyListBounds{});
  };
  // The most records of this size the general bounds take.
  OVPropertyListExtent one;
  OVPropertyListExtent two;
  ASSERT_TRUE(OVPackageInfoList::archivedData(recordsOf(1), nullptr, &one));
  ASSERT_TRUE(OVPackageInfoList::archivedData(recordsOf(2), nullptr, &two));
  size_t most = 1 + (kOVMaxPropertyListObjects - one.values) / (two.values - one.values);
  while (!fits(most)) --most;
  while (fits(most + 1)) ++most;

  const std::string nearlyFull = *OVPackageInfoList::archivedData(recordsOf(most - 1));
  ovTestWriteFile(file(), nearlyFull);
  auto package = [](const char* bundleID) {
    return std::make_shared<OVPackageInfo>(bundleID, "1", "P", "h", "Installed");
  };
  EXPECT_TRUE(OVPackageInfoList(home_.settings()).addPackage(package("com.example.package999998")));
  const std::string full = ovTestReadFile(file());
  console_.clear();
  {
    OVPackageInfoList registry(home_.settings());
    EXPECT_FALSE(registry.addPackage(package("com.example.package999999")));
    EXPECT_TRUE(
        console_.contains("The package registry is full (" + std::to_string(most) +
                          " packages): the package com.example.package999999 is not added"));
    // A record replaced still is.
    EXPECT_TRUE(registry.addPackage(package("com.example.package000000")));
  }
  EXPECT_EQ(OVPackageInfoList(home_.settings()).packages().size(), most);

  // The count alone never refuses: a small registry whose file says it is at the bounds takes
  // the package, as does the same file without the count (as any other writer leaves it).
  const std::string small = *OVPackageInfoList::archivedData(recordsOf(3));
  std::string saysFull = small;
  std::string saysNothing = small;
  const size_t count = small.size() - 32;
  for (size_t i = 0; i < 5; ++i) {
    saysFull[count + i] = full[full.size() - 32 + i];
    saysNothing[count + i] = 0;
  }
  ASSERT_TRUE(saysFull != small);
  ASSERT_TRUE(saysNothing != small);
  // What readers that know nothing of the count read: the same.
  EXPECT_EQ(canonicalXML(small), canonicalXML(saysNothing));
  EXPECT_EQ(ovu_propertyListFromData(small), ovu_propertyListFromData(saysNothing));
  for (const auto& [content, refused] :
       {std::pair{saysFull, false}, std::pair{saysNothing, false}, std::pair{small, false}}) {
    ovTestWriteFile(file(), content);
    console_.clear();
    OVPackageInfoList registry(home_.settings());
    EXPECT_EQ(registry.packages().size(), 3u);
    EXPECT_EQ(registry.addPackage(package("com.example.new")), !refused);
    for (const std::string& line : console_.lines()) ADD_FAILURE() << line;
  }
}

// A new package whose texts other records already hold adds only its structure and its own uses
// of them: at exactly its room the registry takes it, and one byte less room refuses it, both
// judged from the count the last save kept.
TEST_F(OVPackageInfoListTest, AtExactlyOneRecordsRoomAPackageOfHeldTextsIsAdded) {
  const std::string sharedName(8000, 'n');
  auto registryPaddedBy = [&](size_t padding) {
    OVPackageInfoList::Packages packages;
    for (int i = 0; i < 2000; ++i) {
      const std::string bundleID = "com.example.p" + std::to_string(i);
      packages[bundleID] =
          std::make_shared<OVPackageInfo>(bundleID, "1", sharedName, "h", "Installed");
    }
    packages["com.example.pad"] = std::make_shared<OVPackageInfo>(
        "com.example.pad", "1", std::string(padding, 'p'), "h", "Installed");
    return packages;
  };
  auto heldTexts = [&] {
    return std::make_shared<OVPackageInfo>("com.example.new", "1", sharedName, "h", "Installed");
  };
  // The padding that leaves the registry, once it holds the new package, exactly at the bounds.
  OVPackageInfoList::Packages withNew = registryPaddedBy(0);
  withNew["com.example.new"] = heldTexts();
  OVPropertyListExtent extent;
  ASSERT_TRUE(OVPackageInfoList::archivedData(withNew, nullptr, &extent));
  ASSERT_LT(extent.expandedBytes, kOVMaxPropertyListExpandedBytes);
  const size_t exact = kOVMaxPropertyListExpandedBytes - extent.expandedBytes;
  withNew["com.example.pad"] = registryPaddedBy(exact).at("com.example.pad");
  ASSERT_TRUE(OVPackageInfoList::archivedData(withNew, nullptr, &extent));
  ASSERT_EQ(extent.expandedBytes, kOVMaxPropertyListExpandedBytes);
  ASSERT_TRUE(ovu_propertyListExtentIsWithinBounds(extent, OVPropertyListBounds{}));

  for (const auto& [padding, added] : {std::pair{exact, true}, std::pair{exact + 1, false}}) {
    SCOPED_TRACE(padding - exact);
    ovTestWriteFile(file(), *OVPackageInfoList::archivedData(registryPaddedBy(padding)));
    OVPackageInfoList registry(home_.settings());
    EXPECT_EQ(registry.addPackage(heldTexts()), added);
  }
}

// Names come from the server, and many packages may carry the same one: the archive holds it
// once, but its reader counts it at every record that names it. The registry fills up by that
// count, so that the registry it saved at the last add it took is read whole, and none is set
// aside as damaged.
TEST_F(OVPackageInfoListTest, PackagesSharingALongNameFillTheRegistryAsItsReaderCountsThem) {
  std::string utf16Name;
  for (int i = 0; i < 4 * 1024; ++i) utf16Name += "\xC3\xBC";
  for (const auto& shared : {std::pair{"ASCII", std::string(8 * 1024, 'n')},
                             std::pair{"UTF-16, two bytes a unit", utf16Name}}) {
    SCOPED_TRACE(shared.first);
    // A name of its own, not a structured binding, so that the lambdas below may capture it.
    const std::string& name = shared.second;
    fs::remove(file());
    auto package = [&](size_t i) {
      char bundleID[40];
      std::snprintf(bundleID, sizeof bundleID, "com.example.package%06zu", i);
      return std::make_shared<OVPackageInfo>(bundleID, "1", name, "h", "Installed");
    };
    auto recordsOf = [&](size_t count) {
      OVPackageInfoList::Packages packages;
      for (size_t i = 0; i < count; ++i) packages[package(i)->bundleID()] = package(i);
      return packages;
    };
    auto fits = [&](size_t count) {
      OVPropertyListExtent extent;
      return OVPackageInfoList::archivedData(recordsOf(count), nullptr, &extent) &&
             ovu_propertyListExtentIsWithinBounds(extent, OVPropertyListBounds{});
    };
    // The most records the writer takes; past the reader's bounds, were the name counted once.
    constexpr size_t kPastTheReadersBounds = 8 * 1024;
    size_t least = 1;
    size_t most = kPastTheReadersBounds;
    while (least < most) {
      const size_t middle = (least + most + 1) / 2;
      if (fits(middle)) {
        least = middle;
      } else {
        most = middle - 1;
      }
    }
    ovTestWriteFile(file(), *OVPackageInfoList::archivedData(recordsOf(most - 1)));
    {
      OVPackageInfoList registry(home_.settings());
      EXPECT_TRUE(registry.addPackage(package(most - 1)));
      const std::string full = ovTestReadFile(file());
      console_.clear();
      EXPECT_FALSE(registry.addPackage(package(most)));
      EXPECT_TRUE(console_.contains("The package registry is full (" + std::to_string(most) +
                                    " packages)"));
      EXPECT_TRUE(ovTestReadFile(file()) == full);
    }
    OVPackageInfoList reloaded(home_.settings());
    EXPECT_EQ(reloaded.packages().size(), most);
    EXPECT_TRUE(ovu_damagedCopiesOf(file()).empty());
    EXPECT_FALSE(console_.contains("cannot be read"));
  }
}

TEST_F(OVPackageInfoListTest, DamagedFileIsSetAsideAndTheRegistryStartsEmpty) {
  const OVArchivedClass record{"OVPackageInfo", {"OVPackageInfo", "NSObject"}};
  auto archived = [](const OVArchivedObjectPtr& root) { return *ovu_keyedArchiveData(*root); };
  struct Case {
    const char* why;
    std::string content;
  };
  const Case cases[] = {
      {"not a property list", "PackageInfo"},
      {"a property list that is no archive", "<plist><dict/></plist>"},
      {"a root that is no dictionary", archived(OVArchivedObject::string("com.a"))},
      {"a record of another class",
       archived(OVArchivedObject::dictionary(
           {{"com.a", OVArchivedObject::instance({"OVOther", {"OVOther"}}, {})}}))},
      {"a record field that is no text",
       archived(OVArchivedObject::dictionary(
           {{"com.a",
             OVArchivedObject::instance(record, {{"state", OVArchivedObject::dictionary({})}})}}))},
  };
  for (const Case& c : cases) {
    console_.clear();
    ovTestWriteFile(file(), c.content);
    OVPackageInfoList registry(home_.settings());
    EXPECT_TRUE(registry.packages().empty()) << c.why;
    EXPECT_FALSE(fs::exists(file())) << c.why;
    const std::vector<fs::path> copies = ovu_damagedCopiesOf(file());
    ASSERT_FALSE(copies.empty()) << c.why;
    EXPECT_EQ(ovTestReadFile(copies.back()), c.content) << c.why;
    EXPECT_TRUE(console_.contains("is damaged")) << c.why;
    EXPECT_TRUE(console_.contains("it is kept as " + copies.back().string())) << c.why;
  }
  // No copy replaced an earlier one: the newest are all there.
  const std::vector<fs::path> copies = ovu_damagedCopiesOf(file());
  ASSERT_EQ(copies.size(), kOVKeptDamagedCopies);
  for (size_t index = 0; index < copies.size(); ++index) {
    EXPECT_EQ(ovTestReadFile(copies[index]),
              cases[std::size(cases) - kOVKeptDamagedCopies + index].content);
  }

  // A record whose fields are null or missing reads with empty texts.
  ovTestWriteFile(file(), archived(OVArchivedObject::dictionary(
                              {{"com.a", OVArchivedObject::instance(
                                             record, {{"bundleId", OVArchivedObject::null()}})}})));
  OVPackageInfoList registry(home_.settings());
  ASSERT_TRUE(registry.packageForBundleIdentifier("com.a"));
  EXPECT_EQ(registry.packageForBundleIdentifier("com.a")->description(), " -  -  -  - ");
}

// A registry the reader refuses is damaged, whatever made the reader refuse it: records that
// share one large text through the archive's UIDs (which stand for gigabytes and pass the bounds
// walk) and a large file whose trailer is damaged (large enough for an add to walk it first: it
// is not full, only damaged). Each is set aside as a numbered copy, quickly and within bounded
// memory, and the package is added to a registry that starts empty.
TEST_F(OVPackageInfoListTest, ARefusedRegistryIsSetAsideQuicklyAndThePackageAdded) {
  struct Case {
    std::string why;
    std::string content;
  };
  std::vector<Case> cases;
  for (const OVSharedTextArchive& archive :
       ovTestSharedTextArchives(OVPackageInfo::archivedForm())) {
    cases.push_back({archive.why + ", binary", archive.binary});
    cases.push_back({archive.why + ", XML", archive.xml});
  }
  OVPackageInfoList::Packages packages;
  for (int i = 0; i < 5; ++i) {
    const std::string bundleID = "com.large." + std::to_string(i);
    packages[bundleID] = std::make_shared<OVPackageInfo>(
        bundleID, "1", std::string(1024 * 1024, 'n') + std::to_string(i), "h", "Installed");
  }
  std::string damaged = *OVPackageInfoList::archivedData(packages);
  ASSERT_GT(damaged.size(), kOVMaxPropertyListFileSize / 4);
  // The offset table said to begin in the header.
  damaged.replace(damaged.size() - 8, 8, std::string(8, '\0'));
  cases.push_back({"a large file with a damaged trailer", damaged});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ovTestWriteFile(file(), c.content);
    const OVBoundedRun run = ovTestRunBounded(std::chrono::seconds(20), uint64_t{1} << 30, [this] {
      OVPackageInfoList registry(home_.settings());
      return registry.addPackage(std::make_shared<OVPackageInfo>("com.new", "1", "N", "h")) ? 1 : 0;
    });
    ASSERT_TRUE(run.ended);
    EXPECT_FALSE(run.ranOutOfMemory);
    EXPECT_EQ(run.result, 1);
    // The read is refused within tens of milliseconds; this also sets the file aside, archives
    // and saves the new registry, on a machine that may be busy.
    EXPECT_LT(run.processorTime, std::chrono::milliseconds(4000) * kOVTestSanitizerSlowdown);
    EXPECT_LT(run.memoryGrowthKiB, 256u * 1024);
    const std::vector<fs::path> copies = ovu_damagedCopiesOf(file());
    ASSERT_FALSE(copies.empty());
    EXPECT_TRUE(ovTestReadFile(copies.back()) == c.content);
    OVPackageInfoList registry(home_.settings());
    EXPECT_EQ(registry.packages().size(), 1u);
    EXPECT_TRUE(registry.packageForBundleIdentifier("com.new"));
  }
}

// A read that failed on its way (here an I/O error) says nothing of the file: it is neither set
// aside nor replaced by a registry that never saw its records.
TEST_F(OVPackageInfoListTest, AFileThatCannotBeReadThisTimeIsLeftAndNeverReplaced) {
  ovTestLinkToAFileThatFailsEveryRead(file());
  OVPackageInfoList registry(home_.settings());
  EXPECT_TRUE(registry.packages().empty());
  EXPECT_TRUE(console_.contains("it is left as it is"));

  registry.addPackage(std::make_shared<OVPackageInfo>("com.a", "1", "A", "h"));
  EXPECT_FALSE(registry.save());
  EXPECT_TRUE(console_.contains("The package registry cannot be saved"));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_TRUE(ovu_damagedCopiesOf(file()).empty());

  // The same for a journal: the changes it holds may be any of the registry's.
  fs::remove(file());
  {
    OVPackageInfoList first(home_.settings());
    first.addPackage(std::make_shared<OVPackageInfo>("com.a", "1", "A", "h"));
  }
  const fs::path journal = OVPackageInfoList::journalURL(home_.settings());
  ovTestLinkToAFileThatFailsEveryRead(journal);
  const std::string written = ovTestReadFile(file());
  console_.clear();
  OVPackageInfoList beside(home_.settings());
  beside.setPackageState(OVPackageInfo::kStateInstalled, "com.a");
  beside.addPackage(std::make_shared<OVPackageInfo>("com.b", "1", "B", "h"));
  EXPECT_TRUE(console_.contains("it is left as it is"));
  EXPECT_TRUE(console_.contains("The package registry cannot be saved"));
  EXPECT_TRUE(fs::is_symlink(journal));
  EXPECT_TRUE(ovTestReadFile(file()) == written);
  EXPECT_TRUE(ovu_damagedCopiesOf(journal).empty());
}

// A record whose texts no archive can hold is refused alone: the registry, its file and its
// journal stay as they were, and every later change is saved.
TEST_F(OVPackageInfoListTest, ARecordNoArchiveCanHoldIsRefusedAndLosesNoOther) {
  OVPackageInfoList registry(home_.settings());
  ASSERT_TRUE(registry.addPackage(std::make_shared<OVPackageInfo>("com.a", "1", "A", "h")));
  ASSERT_TRUE(registry.addPackage(std::make_shared<OVPackageInfo>("com.b", "1", "B", "h")));
  const fs::path journal = OVPackageInfoList::journalURL(home_.settings());
  const std::string fileBefore = ovTestReadFile(file());
  const std::string journalBefore = ovTestReadFile(journal);
  for (const std::string& bad : {std::string("com.bad\xff"), std::string("com.bad\0zz", 10)}) {
    console_.clear();
    EXPECT_FALSE(registry.addPackage(std::make_shared<OVPackageInfo>(bad, "1", "N", "h")));
    EXPECT_TRUE(console_.contains("The package registry cannot keep a record"));
    EXPECT_EQ(registry.packageStateForBundleIdentifier(bad), OVPackageInfo::kStateInvalid);
    EXPECT_FALSE(registry.addPackage(std::make_shared<OVPackageInfo>("com.c", "1", bad, "h")));
  }
  EXPECT_TRUE(ovTestReadFile(file()) == fileBefore);
  EXPECT_TRUE(ovTestReadFile(journal) == journalBefore);
  console_.clear();
  registry.setPackageState(OVPackageInfo::kStateInstalled, "com.a");
  EXPECT_TRUE(registry.save());
  EXPECT_FALSE(console_.contains("cannot be saved"));
  EXPECT_EQ(statesIn(home_), (std::vector<std::string>{"com.a Installed", "com.b InProgress"}));
}

TEST_F(OVPackageInfoListTest, FailedSaveIsReportedOnTheConsole) {
  OVPackageInfoList registry(home_.settings());
  fs::remove_all(file().parent_path());
  registry.addPackage(std::make_shared<OVPackageInfo>("com.a", "1", "A", "h"));
  EXPECT_TRUE(console_.contains("The package registry cannot be saved"));
  EXPECT_EQ(registry.packageStateForBundleIdentifier("com.a"), "InProgress");
}

// The check-in queue and the conversation change and read the registry at once; every change
// must reach the file whole, and readers must never see a record half made.
TEST_F(OVPackageInfoListTest, ConcurrentUseKeepsRegistryAndFileConsistent) {
  OVPackageInfoList registry(home_.settings());
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<bool> sawInvalidState{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string bundleID = "com.example." + std::to_string((t * kRounds + round) % 17);
        switch (round % 4) {
          case 0:
            if (registry.packageStateForBundleIdentifier(bundleID) ==
                OVPackageInfo::kStateInvalid) {
              registry.addPackage(std::make_shared<OVPackageInfo>(bundleID, "1", "n", "h"));
            }
            break;
          case 1:
            registry.setPackageState(OVPackageInfo::kStateInstalled, bundleID);
            break;
          case 2:
            for (const OVPackageInfoPtr& package : registry.installedPackages()) {
              if (package->state().empty()) sawInvalidState = true;
            }
            break;
          case 3:
            registry.setPackageState(OVPackageInfo::kStateError, bundleID);
            if (registry.description().find("OVP packages information:") != 0) {
              sawInvalidState = true;
            }
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(sawInvalidState);

  // What the next launch reads from the file and its journal.
  const std::vector<OVPackageInfoPtr> onDisk = OVPackageInfoList(home_.settings()).packages();
  const std::vector<OVPackageInfoPtr> inMemory = registry.packages();
  ASSERT_EQ(onDisk.size(), inMemory.size());
  for (size_t i = 0; i < inMemory.size(); ++i) {
    EXPECT_EQ(onDisk[i]->description(), inMemory[i]->description());
  }
}

// Each change is a line in the journal beside the file; whatever a kill or damage left of the
// journal, a launch reads every change that reached it whole and nothing that did not, never
// undoes a change the file holds, and keeps what it cannot read aside.
TEST_F(OVPackageInfoListTest, TheJournalKeepsEveryChangeWhateverAKillOrDamageLeft) {
  using States = std::vector<std::string>;
  const fs::path journal = OVPackageInfoList::journalURL(home_.settings());
  const fs::path folder = getPackageCacheDirectoryURL(home_.settings());
  auto dropLastBytes = [&](size_t count) {
    const std::string bytes = ovTestReadFile(journal);
    ovTestWriteFile(journal, bytes.substr(0, bytes.size() - count));
  };
  struct Case {
    const char* why;
    std::function<void()> leave;
    States read;
    // The journal is set aside as a damaged copy holding what it held.
    bool setAside = false;
  };
  const Case cases[] = {
      {"as the launch left it", [] {}, {"com.a Installed", "com.b InProgress"}},
      {"the last change cut short by a kill",
       [&] { dropLastBytes(5); },
       {"com.a InProgress", "com.b InProgress"}},
      {"the last line without its end of line",
       [&] { dropLastBytes(1); },
       {"com.a InProgress", "com.b InProgress"}},
      {"the last line damaged",
       [&] {
         std::string bytes = ovTestReadFile(journal);
         bytes[bytes.size() - 20] ^= 1;
         ovTestWriteFile(journal, bytes);
       },
       {"com.a InProgress", "com.b InProgress"},
       true},
      {"a line of another version",
       [&] {
         std::string bytes = ovTestReadFile(journal);
         const size_t third = bytes.find("\nv1 3 ");
         ASSERT_NE(third, std::string::npos);
         bytes[third + 2] = '9';
         ovTestWriteFile(journal, bytes);
       },
       {"com.a InProgress", "com.b InProgress"},
       true},
      {"a line repeated",
       [&] {
         const std::string bytes = ovTestReadFile(journal);
         ovTestWriteFile(journal, bytes + bytes.substr(bytes.rfind('\n', bytes.size() - 2) + 1));
       },
       {"com.a Installed", "com.b InProgress"},
       true},
      {"a kill between the whole file's rename and the journal's removal",
       [&] {
         const std::string left = ovTestReadFile(journal);
         {
           OVPackageInfoList registry(home_.settings());
           registry.setPackageState(OVPackageInfo::kStateError, "com.b");
           ASSERT_TRUE(registry.save());
         }
         ASSERT_FALSE(fs::exists(journal));
         ovTestWriteFile(journal, left);
       },
       {"com.a Installed", "com.b Error"}},
      {"a journal whose file was removed", [&] { fs::remove(file()); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(folder);
    ASSERT_TRUE(ovu_createDirectory(folder));
    {
      OVPackageInfoList registry(home_.settings());
      registry.addPackage(std::make_shared<OVPackageInfo>("com.a", "1", "A", "ha"));
      registry.addPackage(std::make_shared<OVPackageInfo>("com.b", "2", "B", "hb"));
      registry.setPackageState(OVPackageInfo::kStateInstalled, "com.a");
    }
    // The first add wrote the file; the later changes are the journal's.
    ASSERT_EQ(OVPackageInfoList::packagesFromArchive(ovTestReadFile(file()))->size(), 1u);
    ASSERT_TRUE(fs::exists(journal));
    c.leave();
    const std::string left = fs::exists(journal) ? ovTestReadFile(journal) : "";
    console_.clear();
    EXPECT_EQ(statesIn(home_), c.read);
    const std::vector<fs::path> copies = ovu_damagedCopiesOf(journal);
    EXPECT_EQ(copies.size(), c.setAside ? 1u : 0u);
    if (c.setAside && !copies.empty()) {
      EXPECT_TRUE(ovTestReadFile(copies.front()) == left);
      EXPECT_TRUE(console_.contains("is damaged")) << console_.lines().size();
      // The changes before the damage are the file's now, and no launch reads the rest again.
      EXPECT_FALSE(fs::exists(journal));
      EXPECT_EQ(OVPackageInfoList::packagesFromArchive(ovTestReadFile(file()))->size(),
                c.read.size());
    }
    // Nothing else is lost by the next change, nor by the launch after.
    {
      OVPackageInfoList registry(home_.settings());
      registry.addPackage(std::make_shared<OVPackageInfo>("com.c", "3", "C", "hc"));
      EXPECT_FALSE(console_.contains("cannot be saved"));
    }
    States withC = c.read;
    withC.push_back("com.c InProgress");
    EXPECT_EQ(statesIn(home_), withC);
    EXPECT_EQ(ovu_damagedCopiesOf(journal).size(), copies.size());
  }
}

// A registry file written before the journal (or by any writer of the archive) reads as it
// stands, and its changes go to the journal beside it: the file stays as it was.
TEST_F(OVPackageInfoListTest, AFileWrittenBeforeTheJournalIsReadAndKeptAsItStands) {
  OVPackageInfoList::Packages packages;
  for (const char* bundleID : {"com.a", "com.b"}) {
    packages[bundleID] = std::make_shared<OVPackageInfo>(bundleID, "1", "N", "h", "Installed");
  }
  const std::string written = *OVPackageInfoList::archivedData(packages);
  ovTestWriteFile(file(), written);
  {
    OVPackageInfoList registry(home_.settings());
    EXPECT_EQ(registry.packages().size(), 2u);
    registry.setPackageState(OVPackageInfo::kStateInProgress, "com.b");
    registry.addPackage(std::make_shared<OVPackageInfo>("com.c", "1", "C", "hc"));
  }
  EXPECT_TRUE(ovTestReadFile(file()) == written);
  EXPECT_EQ(statesIn(home_),
            (std::vector<std::string>{"com.a Installed", "com.b InProgress", "com.c InProgress"}));
}

// A change costs one line however many records there are, and the file is written whole again
// about once per its own size of changes.
TEST_F(OVPackageInfoListTest, AChangeIsOneLineAndTheJournalIsFoldedOnceAsLargeAsTheFile) {
  OVPackageInfoList::Packages packages;
  for (int i = 0; i < 5000; ++i) {
    const std::string bundleID = "com.example.package" + std::to_string(i);
    packages[bundleID] = std::make_shared<OVPackageInfo>(bundleID, "1", "P", "h", "Installed");
  }
  const std::string written = *OVPackageInfoList::archivedData(packages);
  ovTestWriteFile(file(), written);
  const fs::path journal = OVPackageInfoList::journalURL(home_.settings());
  OVPackageInfoList registry(home_.settings());
  size_t changes = 0;
  size_t folds = 0;
  std::string bundleID;
  while (folds < 2) {
    bundleID = "com.example.package" + std::to_string(changes % 5000);
    const uintmax_t journalBefore = fs::exists(journal) ? fs::file_size(journal) : 0;
    registry.setPackageState(changes % 2 == 0 ? "Error" : "Installed", bundleID);
    ++changes;
    if (!fs::exists(journal)) {
      // Written whole, with every change, once the journal had grown as large as the file.
      ++folds;
      EXPECT_GE(journalBefore, written.size() - 100);
      EXPECT_EQ(
          OVPackageInfoList::packagesFromArchive(ovTestReadFile(file()))->at(bundleID)->state(),
          registry.packageStateForBundleIdentifier(bundleID));
      continue;
    }
    ASSERT_TRUE(folds > 0 || ovTestReadFile(file()) == written) << changes;
    ASSERT_LT(fs::file_size(journal) - journalBefore, 200u) << changes;
  }
  EXPECT_LT(changes, 2 * written.size() / 30);
  EXPECT_EQ(OVPackageInfoList(home_.settings()).packageStateForBundleIdentifier(bundleID),
            registry.packageStateForBundleIdentifier(bundleID));
}

// The packages "InProgress" are kept beside the registry, so that a check-in need not read it to
// find them. Wherever a launch is killed, and whatever became of the kept list, the next launch
// finds what the registry holds "InProgress", and the one after finds it without reading the
// registry (its body spoiled in place, its stamp kept, is not set aside).
TEST_F(OVPackageInfoListTest, ThePackagesInProgressAreFoundWhereverALaunchWasKilled) {
  using IDs = std::vector<std::string>;
  struct Event {
    const char* what;
    std::function<void(OVPackageInfoList&)> change;
    IDs after;
  };
  const Event events[] = {
      {"a package added",
       [](OVPackageInfoList& r) {
         r.addPackage(std::make_shared<OVPackageInfo>("com.c", "1", "C", "cc"));
       },
       {"com.b", "com.c"}},
      {"an installed package asked again",
       [](OVPackageInfoList& r) { r.setPackageState(OVPackageInfo::kStateInProgress, "com.a"); },
       {"com.a", "com.b"}},
      {"a package installed",
       [](OVPackageInfoList& r) { r.setPackageState(OVPackageInfo::kStateInstalled, "com.b"); },
       {}},
      {"a package failed",
       [](OVPackageInfoList& r) { r.setPackageState(OVPackageInfo::kStateError, "com.b"); },
       {}},
  };
  enum class Kill { BeforeTheSave, BeforeTheList, AfterTheList };
  enum class List { AsLeft, Missing, CutShort, Garbage };
  const fs::path list = OVPackageInfoList::inProgressURL(home_.settings());
  const fs::path folder = getPackageCacheDirectoryURL(home_.settings());
  for (const Event& event : events) {
    for (const Kill kill : {Kill::BeforeTheSave, Kill::BeforeTheList, Kill::AfterTheList}) {
      for (const List left : {List::AsLeft, List::Missing, List::CutShort, List::Garbage}) {
        const std::string row = std::string(event.what) + ", kill " +
                                std::to_string(static_cast<int>(kill)) + ", list " +
                                std::to_string(static_cast<int>(left));
        fs::remove_all(folder);
        ASSERT_TRUE(ovu_createDirectory(folder));
        {
          OVPackageInfoList registry(home_.settings());
          registry.addPackage(
              std::make_shared<OVPackageInfo>("com.a", "1", "A", "aa", "Installed"));
          registry.addPackage(std::make_shared<OVPackageInfo>("com.b", "1", "B", "bb"));
        }
        const std::string listBefore = ovTestReadFile(list);
        ASSERT_FALSE(listBefore.empty()) << row;
        if (kill != Kill::BeforeTheSave) {
          OVPackageInfoList registry(home_.settings());
          event.change(registry);
        }
        // Killed after the registry's save: the list is the one the launch before left.
        if (kill == Kill::BeforeTheList) ovTestWriteFile(list, listBefore);
        const std::string listLeft = ovTestReadFile(list);
        if (left == List::Missing) fs::remove(list);
        if (left == List::CutShort) ovTestWriteFile(list, listLeft.substr(0, listLeft.size() - 1));
        if (left == List::Garbage) ovTestWriteFile(list, "PackageInfo\n");
        const IDs expected = kill == Kill::BeforeTheSave ? IDs{"com.b"} : event.after;

        IDs truth;
        for (const OVPackageInfoPtr& p : OVPackageInfoList(home_.settings()).packages()) {
          if (p->state() == OVPackageInfo::kStateInProgress) truth.push_back(p->bundleID());
        }
        ASSERT_EQ(truth, expected) << row;
        EXPECT_EQ(OVPackageInfoList(home_.settings()).inProgressBundleIDs(), expected) << row;
        ovTestDamageInPlace(file());
        EXPECT_EQ(OVPackageInfoList(home_.settings()).inProgressBundleIDs(), expected) << row;
        EXPECT_TRUE(ovu_damagedCopiesOf(file()).empty()) << row << ": the registry was read";
      }
    }
  }
  // Without a registry file, nothing is in progress, whatever a list says.
  fs::remove(file());
  EXPECT_EQ(OVPackageInfoList(home_.settings()).inProgressBundleIDs(), IDs{});
}

// A registry of `count` installed packages, written as a launch that read it leaves it: the file,
// with its description, packages in progress and index beside it.
void placeRegistryOf(const OVTestHome& home, size_t count) {
  OVPackageInfoList::Packages packages;
  for (size_t i = 0; i < count; ++i) {
    const std::string key = "com.example.package" + std::to_string(i);
    packages[key] =
        std::make_shared<OVPackageInfo>(key, "1." + std::to_string(i), "P", "aa", "Installed");
  }
  ovTestWriteFile(OVPackageInfoList::plistURL(home.settings()),
                  *OVPackageInfoList::archivedData(packages));
  OVPackageInfoList(home.settings()).inProgressBundleIDs();
}

TEST_F(OVPackageInfoListTest, APackageTheIndexSurelyLacksIsAddedWithoutReadingTheRecords) {
  // Past the records a description lists, so that adds land before and after them.
  placeRegistryOf(home_, 150);
  const std::string bytes = ovTestReadFile(file());
  const auto changed = fs::last_write_time(file());
  // A read of the records would now set the file aside.
  ovTestDamageInPlace(file());
  std::string keptDescription;
  {
    OVPackageInfoList registry(home_.settings());
    EXPECT_TRUE(registry.addUnknownWithoutReading(
        std::make_shared<OVPackageInfo>("com.example.a", "2", "A", "bb")));
    EXPECT_TRUE(registry.addUnknownWithoutReading(
        std::make_shared<OVPackageInfo>("org.last", "3", "L", "cc")));
    // A known package is the records' to judge: it keeps its texts.
    EXPECT_FALSE(registry.addUnknownWithoutReading(
        std::make_shared<OVPackageInfo>("com.example.package7", "9", "N", "dd")));
    EXPECT_EQ(registry.inProgressBundleIDs(),
              (std::vector<std::string>{"com.example.a", "org.last"}));
    keptDescription = registry.description();
    EXPECT_EQ(OVPackageInfoList::packageCountOf(keptDescription), 152u);
  }
  EXPECT_TRUE(ovu_damagedCopiesOf(file()).empty()) << "the registry was read";

  {
    std::fstream io(file(), std::ios::binary | std::ios::in | std::ios::out);
    io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::last_write_time(file(), changed);
  // What the launch left beside the file is what a read of the file and its journal gives.
  EXPECT_EQ(OVPackageInfoList(home_.settings()).description(), keptDescription);
  OVPackageInfoList read(home_.settings());
  ASSERT_EQ(read.packages().size(), 152u);
  EXPECT_EQ(read.description(), keptDescription);
  EXPECT_EQ(read.packageForBundleIdentifier("org.last")->description(),
            "org.last - 3 - L - cc - InProgress");
  EXPECT_EQ(read.inProgressBundleIDs(), (std::vector<std::string>{"com.example.a", "org.last"}));
}

TEST_F(OVPackageInfoListTest, AnIndexNotKeptForTheFilesAsTheyAreIsNeverUsed) {
  const fs::path index = OVPackageInfoList::indexURL(home_.settings());
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"no index", [&] { fs::remove(index); }},
      {"a damaged index",
       [&] {
         std::string kept = ovTestReadFile(index);
         kept[kept.size() / 2] ^= 1;
         ovTestWriteFile(index, kept);
       }},
      {"an index of another file",
       [&] {
         const std::string kept = ovTestReadFile(index);
         placeRegistryOf(home_, 2);
         ovTestWriteFile(index, kept);
       }},
      {"an index that says full, stamped for the file",
       [&] {
         const std::string kept = ovTestReadFile(index);
         std::string stamp = kept.substr(0, kept.find('\n'));
         for (int field = 0; field < 7; ++field) stamp.erase(stamp.rfind(' '));
         const OVPackageInfoList::Packages records = [&] {
           OVPackageInfoList::Packages all;
           for (const OVPackageInfoPtr& p : OVPackageInfoList(home_.settings()).packages()) {
             all[p->bundleID()] = p;
           }
           return all;
         }();
         const OVPropertyListExtent full{0, kOVMaxPropertyListObjects,
                                         kOVMaxPropertyListExpandedBytes};
         ovTestWriteFile(index, OVPackageRegistryIndex::of(records, full, full).content(stamp));
       }},
  };
  for (const Case& c : cases) {
    fs::remove_all(getPackageCacheDirectoryURL(home_.settings()));
    ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home_.settings())));
    placeRegistryOf(home_, 3);
    c.spoil();
    const size_t before = OVPackageInfoList(home_.settings()).packages().size();
    {
      OVPackageInfoList registry(home_.settings());
      const auto package = std::make_shared<OVPackageInfo>("com.new", "1", "N", "nn");
      EXPECT_FALSE(registry.addUnknownWithoutReading(package)) << c.what;
      EXPECT_TRUE(registry.addPackage(package)) << c.what;
    }
    OVPackageInfoList read(home_.settings());
    EXPECT_EQ(read.packages().size(), before + 1) << c.what;
    EXPECT_EQ(read.packageStateForBundleIdentifier("com.new"), "InProgress") << c.what;
  }
}

}  // namespace
