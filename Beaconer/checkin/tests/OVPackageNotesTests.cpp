#include "Beaconer/checkin/OVPackageNotes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using namespace std::string_literals;
using Note = OVPackageNotes::Note;
using Stage = OVPackageNotes::Stage;

namespace {

std::vector<Note> notesReadBack(const OVSettings& settings) {
  OVStoredFileFailure failure = OVStoredFileFailure::Missing;
  OVError error;
  const std::optional<OVPackageNotes::Contents> contents =
      OVPackageNotes::read(settings, &failure, &error);
  EXPECT_TRUE(contents) << error.description;
  if (!contents) return {};
  EXPECT_FALSE(contents->damage) << *contents->damage;
  return contents->notes;
}

// A package's note follows it as a later launch reads it, the server's bytes included: taken
// with its command, failed with why, reported once kept; gone once handed over or installed;
// a failure the runner answered is reported with the runner's answer as why. Taking a package
// again replaces its note, and the record goes with the last note.
TEST(OVPackageNotesTest, ANoteFollowsItsPackageAcrossLaunches) {
  OVTestHome home;
  fs::create_directories(OVPackageNotes::plistURL(home.settings()).parent_path());
  const std::string odd = "com.odd\xff\0name"s;
  {
    OVPackageNotes notes(home.settings());
    ASSERT_TRUE(notes.taken("CMD-1", {"com.a", odd, "com.c"}, nullptr));
    notes.failed("CMD-1", odd, "its download failed (refused)");
    notes.kept({odd, "com.unknown"}, "ended on its way");
    notes.failed("CMD-1", "com.c", "");
    notes.kept({"com.c"}, "ended on its way");
  }
  EXPECT_EQ(notesReadBack(home.settings()),
            (std::vector<Note>{{"com.a", "CMD-1", Stage::Taken, ""},
                               {odd, "CMD-1", Stage::Reported, "its download failed (refused)"},
                               {"com.c", "CMD-1", Stage::Reported, "ended on its way"}}));
  {
    OVPackageNotes notes(home.settings());
    notes.handedOver({"com.a"});
    notes.answered("CMD-2", "com.c", false);
    ASSERT_TRUE(notes.taken("CMD-3", {odd}, nullptr));
  }
  EXPECT_EQ(notesReadBack(home.settings()),
            (std::vector<Note>{{odd, "CMD-3", Stage::Taken, ""},
                               {"com.c", "CMD-2", Stage::Reported,
                                "the runner answered that its installation failed"}}));
  {
    OVPackageNotes notes(home.settings());
    notes.answered("CMD-2", "com.c", true);
    notes.handedOver({odd});
  }
  EXPECT_FALSE(fs::exists(OVPackageNotes::plistURL(home.settings())));
}

// The packages of a command fail one after another: their reasons are written together, once,
// and a launch killed before that still finds them noted as taken.
TEST(OVPackageNotesTest, FailuresAreWrittenTogether) {
  OVTestHome home;
  fs::create_directories(OVPackageNotes::plistURL(home.settings()).parent_path());
  OVPackageNotes notes(home.settings());
  ASSERT_TRUE(notes.taken("CMD-1", {"com.a", "com.b"}, nullptr));
  notes.failed("CMD-1", "com.a", "its download failed");
  notes.failed("CMD-1", "com.b", "its digest does not match");
  EXPECT_EQ(notesReadBack(home.settings()),
            (std::vector<Note>{{"com.a", "CMD-1", Stage::Taken, ""},
                               {"com.b", "CMD-1", Stage::Taken, ""}}));
  notes.writeFailures();
  EXPECT_EQ(notesReadBack(home.settings()),
            (std::vector<Note>{{"com.a", "CMD-1", Stage::Failed, "its download failed"},
                               {"com.b", "CMD-1", Stage::Failed, "its digest does not match"}}));
}

// The reported notes serve the status only: the newest 64 are kept, every note still taken stays
// whatever their number, and a long reason is cut.
TEST(OVPackageNotesTest, OnlyTheNewestReportedNotesAreKept) {
  OVTestHome home;
  fs::create_directories(OVPackageNotes::plistURL(home.settings()).parent_path());
  {
    OVPackageNotes notes(home.settings());
    ASSERT_TRUE(notes.taken("CMD-T", {"com.taken"}, nullptr));
    for (int i = 0; i < 70; ++i) {
      const std::string bundleID = "com.failed." + std::to_string(i);
      notes.failed("CMD-F", bundleID, std::string(i == 69 ? 5000 : 10, 'x'));
      notes.kept({bundleID}, "");
    }
  }
  const std::vector<Note> read = notesReadBack(home.settings());
  ASSERT_EQ(read.size(), 65u);
  EXPECT_EQ(read.front().bundleID, "com.taken");
  EXPECT_EQ(read[1].bundleID, "com.failed.6");
  EXPECT_EQ(read.back().bundleID, "com.failed.69");
  EXPECT_EQ(read.back().reason, std::string(4096, 'x') + "...");
}

// Every single-byte change and every cut of a record of three notes: what is read is never a
// note that was not written, a change costs at most the note it falls in, and a record that
// lost a note says it is damaged.
TEST(OVPackageNotesTest, DamageCostsAtMostTheNoteItFallsIn) {
  OVTestHome home;
  const fs::path record = OVPackageNotes::plistURL(home.settings());
  fs::create_directories(record.parent_path());
  std::vector<Note> written;
  {
    OVPackageNotes notes(home.settings());
    ASSERT_TRUE(notes.taken("CMD-A", {"com.first", "com.second"}, nullptr));
    notes.failed("CMD-B", "com.third", "what was downloaded is not a package");
    notes.writeFailures();
    written = notes.all();
  }
  ASSERT_EQ(written.size(), 3u);
  const std::string whole = ovTestReadFile(record);

  struct Damage {
    std::string bytes;
    size_t least = 0;
    std::string what;
  };
  std::vector<Damage> damages;
  for (size_t at = 0; at < whole.size(); ++at) {
    for (char value : {'0', 'n', '\xff', static_cast<char>(whole[at] ^ 1)}) {
      if (value == whole[at]) continue;
      std::string bytes = whole;
      bytes[at] = value;
      damages.push_back({std::move(bytes), written.size() - 1,
                         "byte " + std::to_string(at) + " changed to " + std::to_string(value)});
    }
  }
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    damages.push_back({whole.substr(0, cut), 0, "cut at " + std::to_string(cut)});
  }
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    ovTestWriteFile(record, damage.bytes);
    OVStoredFileFailure failure = OVStoredFileFailure::Missing;
    const std::optional<OVPackageNotes::Contents> contents =
        OVPackageNotes::read(home.settings(), &failure, nullptr);
    if (!contents) {
      // Too short to be a record: nothing is taken from it.
      EXPECT_EQ(failure, OVStoredFileFailure::Damaged);
      EXPECT_EQ(damage.least, 0u);
      continue;
    }
    for (const Note& note : contents->notes) {
      EXPECT_NE(std::find(written.begin(), written.end(), note), written.end())
          << "a note that was not written: " << note.bundleID;
    }
    EXPECT_GE(contents->notes.size(), damage.least);
    if (contents->notes.size() < written.size()) {
      EXPECT_TRUE(contents->damage);
    }
    if (HasFailure()) return;
  }
}

}  // namespace
