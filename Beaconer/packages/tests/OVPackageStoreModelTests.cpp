#include "Beaconer/packages/OVPackageStoreModel.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/OVChecksum.h"

namespace {

using Packages = OVPackageRegistryArchive::Packages;

// Records whose texts the archive shares in every way it can: versions and hashes several
// records hold, a name that is another record's key, names outside ASCII (one with a surrogate
// pair, some past fifteen UTF-16 units), a name equal to the frame's own text and one equal to a
// state that only one record holds.
Packages variedRecords() {
  Packages records;
  for (int i = 0; i < 300; ++i) {
    const std::string key = "com.example." + std::to_string(i);
    std::string name = i % 5 == 0   ? "Ünïcødé ✓ \xF0\x9F\x98\x80 " + std::to_string(i)
                       : i % 5 == 1 ? "é" + std::to_string(i)
                                    : "App " + std::to_string(i);
    if (i == 7) name = "com.example.8";
    if (i == 9) name = "NSObject";
    const OVPackageState state = i == 11 ? OVPackageState::Error
                                 : i % 3 ? OVPackageState::Installed
                                         : OVPackageState::InProgress;
    records[key] = std::make_shared<OVPackageInfo>(key, i % 2 ? "1.0" : "2.0." + std::to_string(i),
                                                   name, "hash" + std::to_string(i % 50), state);
  }
  return records;
}

Packages copied(const Packages& records) {
  Packages copy;
  for (const auto& [key, record] : records) {
    copy[key] =
        std::make_shared<OVPackageInfo>(record->bundleID(), record->version(), record->name(),
                                        record->ovphash(), record->storedState());
  }
  return copy;
}

uint64_t archivedSize(const Packages& records) {
  const std::optional<std::string> archive = OVPackageRegistryArchive::archivedData(records);
  EXPECT_TRUE(archive.has_value());
  return archive ? archive->size() : 0;
}

// The model the next launch opens from the snapshot (and tables) `model` leaves.
std::unique_ptr<OVPackageStoreModel> reopened(OVPackageStoreModel& model) {
  bool keysChanged = false;
  bool textsChanged = false;
  OVPackageStoreSnapshot& snapshot = model.snapshot(&keysChanged, &textsChanged);
  const std::string rows = snapshot.keys.rows();
  const std::string texts = snapshot.texts.rows();
  snapshot.table = {snapshot.keys.size(), ovu_wideChecksum(rows), "keys"};
  snapshot.textTable = {snapshot.texts.size(), ovu_wideChecksum(texts), "texts"};
  std::optional<OVPackageStoreSnapshot> kept =
      OVPackageStoreSnapshot::fromContent(snapshot.content("files"), "files");
  EXPECT_TRUE(kept.has_value());
  auto next = std::make_unique<OVPackageStoreModel>(std::move(*kept));
  EXPECT_TRUE(next->takeDescribed());
  EXPECT_TRUE(next->takeKeys(rows));
  EXPECT_TRUE(next->takeTexts(texts));
  return next;
}

// A model opened as a launch opens one: from every record, or from the snapshot (and tables) a
// launch that read them left.
std::unique_ptr<OVPackageStoreModel> opened(const Packages& records, bool fromSnapshot) {
  auto read = std::make_unique<OVPackageStoreModel>(copied(records),
                                                    std::map<std::string, OVPackageTimes>{});
  if (!fromSnapshot) return read;
  return reopened(*read);
}

OVPackageStoreChange take(const std::string& key, const std::string& version,
                          const std::string& name, const std::string& hash) {
  OVPackageStoreChange change;
  change.kind = OVPackageStoreChange::Kind::Take;
  change.key = key;
  change.version = version;
  change.name = name;
  change.hash = hash;
  change.taken = 1;
  return change;
}

OVPackageStoreChange restate(const std::string& key, OVPackageState state) {
  OVPackageStoreChange change;
  change.kind = OVPackageStoreChange::Kind::State;
  change.key = key;
  change.state = state;
  return change;
}

// The size of the registry file the counts work out is the size of the records' archive, after
// every kind of change, whether the launch read the records or trusted the snapshot (and at the
// launch after, from what it left); and so is the size a take judges a new record by before it
// applies it.
TEST(OVPackageStoreModelTest, SizeWorkedOutFromTheCountsIsTheArchivesSize) {
  struct Step {
    const char* what;
    OVPackageStoreChange change;
  };
  const std::string longName(300, 'l');
  const Step steps[] = {
      {"a record of new texts", take("org.new.1", "9.9", "New One", "cafe")},
      {"a record of shared texts", take("org.new.2", "1.0", "com.example.3", "hash4")},
      {"a name outside ASCII", take("org.new.3", "1.0", "\xF0\x9F\x98\x80 ÄÖÜ äöü ß 12345", "h")},
      {"a name of the frame", take("org.new.4", "1.0", "NSKeyedArchiver", "$null")},
      {"a version that is a state", take("org.new.5", "Error", longName, "hash4")},
      {"a name the key of a later record", take("org.new.6", "1.0", "org.new.7", "h")},
      {"that later record", take("org.new.7", "1.0", "Seven", "h")},
      {"the last Error record installed", restate("com.example.11", OVPackageState::Installed)},
      {"an Error again", restate("com.example.12", OVPackageState::Error)},
      {"a known record taken again", take("com.example.1", "", "", "")},
      {"every InProgress record installed", restate("com.example.0", OVPackageState::Installed)},
  };
  for (const bool fromSnapshot : {false, true}) {
    SCOPED_TRACE(fromSnapshot ? "from the snapshot" : "records read");
    Packages truth = variedRecords();
    std::unique_ptr<OVPackageStoreModel> model = opened(truth, fromSnapshot);
    EXPECT_EQ(model->fileSize(model->counts(), model->tally()), archivedSize(truth));
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      const OVPackageStoreChange& change = step.change;
      std::vector<std::string> keys{change.key};
      // The last step installs every record in progress, so that no record holds the text.
      if (std::string(step.what).starts_with("every")) {
        for (const auto& [key, record] : truth) {
          if (record->state() == OVPackageState::InProgress) keys.push_back(key);
        }
      }
      for (const std::string& key : keys) {
        OVPackageStoreChange each = change;
        each.key = key;
        auto known = truth.find(key);
        if (change.kind == OVPackageStoreChange::Kind::Take && known == truth.end()) {
          const auto record =
              std::make_shared<OVPackageInfo>(key, change.version, change.name, change.hash);
          OVPackageStoreModel::Tally tally = model->tally();
          OVPackageStoreCounts grown = model->grown(tally, *record);
          model->add(tally, grown, *record);
          truth[key] = record;
          EXPECT_EQ(model->fileSize(tally.counts, tally), archivedSize(truth));
        } else {
          const OVPackageInfo& was = *known->second;
          known->second = std::make_shared<OVPackageInfo>(
              was.bundleID(), was.version(), was.name(), was.ovphash(),
              change.kind == OVPackageStoreChange::Kind::Take ? OVPackageState::InProgress
                                                              : change.state);
        }
        model->apply(each);
      }
      EXPECT_EQ(model->fileSize(model->counts(), model->tally()), archivedSize(truth));
      if (fromSnapshot) {
        // What the snapshot and its tables keep of the texts and states, the next launch knows.
        model = reopened(*model);
        EXPECT_EQ(model->fileSize(model->counts(), model->tally()), archivedSize(truth))
            << "at the next launch";
      }
    }
  }
}

}  // namespace
