/*
 * Holds the notes on packages in memory and mirrors the whole list to a property-list record. The
 * first call that needs the notes loads them through loadLocked(), which takes the checked texts
 * out of the record's raw bytes and rewrites a damaged record. Changes go to notes_, with places_
 * mapping a bundle identifier to its index there, and saveLocked() turns the list back into texts.
 * failed() alone puts its write off, until writeFailures() or the next save. mutex_ is not
 * recursive: a method whose name ends in Locked expects it held and must not call a public one
 * that takes it.
 */
#include "Beaconer/checkin/OVPackageNotes.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "Beaconer/checkin/OVCheckedRecordFile.h"
#include "Beaconer/checkin/OVCheckedTexts.h"
#include "foundation/base/OVHex.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVPlistBounds.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

// Names the list both when the record is written, through record_, and when notesIn() looks for
// it, so the two cannot drift apart.
constexpr const char* kNotesKey = "Notes";
// The reported notes kept for the status, newest last: each may hold a 64 KiB bundle identifier,
// and the record is read by every conversation.
constexpr size_t kMaxReportedNotes = 64;
// Past this a reason is cut: a download's error may carry a long address.
constexpr size_t kMaxReasonBytes = 4096;
// Starts every note; 'n' is no character of its fields.
constexpr std::string_view kEntryStart = "n1 ";

using Note = OVPackageNotes::Note;
using Stage = OVPackageNotes::Stage;

// The three text fields go out in hexadecimal, so a space can only be a separator. The stage's
// number is part of the stored form: giving the enumerators other values would change the meaning
// of records already on disk.
std::string entryOf(const Note& note) {
  return ovu_checkedText(kEntryStart, ovu_hexString(note.bundleID) + ' ' +
                                          ovu_hexString(note.commandUuid) + ' ' +
                                          std::to_string(static_cast<int>(note.stage)) + ' ' +
                                          ovu_hexString(note.reason));
}

// Reads back the fields entryOf() joined. For a taken package, "6162 6364 0 " splits into "6162"
// (ab), "6364" (cd), "0" and an empty fourth part, the place of the reason it does not have yet.
std::optional<Note> noteOfFields(std::string_view fields) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t space = fields.find(' ');
    parts.push_back(fields.substr(0, space));
    if (space == std::string_view::npos) break;
    fields.remove_prefix(space + 1);
  }
  // The digit is checked here so that the cast below can only give one of the three stages.
  if (parts.size() != 4 || parts[2].size() != 1 || parts[2][0] < '0' || parts[2][0] > '2') {
    return std::nullopt;
  }
  std::optional<std::string> bundleID = ovu_bytesFromHex(parts[0]);
  std::optional<std::string> uuid = ovu_bytesFromHex(parts[1]);
  std::optional<std::string> reason = ovu_bytesFromHex(parts[3]);
  // An empty command UUID or reason passes, but not an empty bundle identifier, as that is the key
  // a note is found by.
  if (!bundleID || bundleID->empty() || !uuid || !reason) return std::nullopt;
  return Note{std::move(*bundleID), std::move(*uuid), static_cast<Stage>(parts[2][0] - '0'),
              std::move(*reason)};
}

// The notes of a record's bytes, and why the record is damaged when it is: the checked texts
// wherever they lie. The record is damaged when its structure does not parse, or when its list
// holds an entry that does not check out.
std::vector<Note> notesIn(std::string_view bytes, std::optional<std::string>* damage) {
  const OVCheckedTexts texts = ovu_checkedTextsIn(bytes, kEntryStart);
  std::vector<Note> notes;
  size_t damaged = texts.damaged;
  for (const std::string& fields : texts.fields) {
    if (std::optional<Note> note = noteOfFields(fields)) {
      notes.push_back(std::move(*note));
    } else {
      // A text can pass its checksum and still not spell a note. It is counted here because the
      // comparison of sizes below would miss it: it is among texts.fields all the same.
      ++damaged;
    }
  }
  // The parse only serves to judge the damage; the notes come from the raw bytes, so they survive
  // a structure that does not parse. Comparing sizes catches an entry that was not even recognised
  // as a note: with 5 entries listed and 4 texts found, the record is damaged though no text was
  // counted so.
  OVError parseError;
  const std::optional<OVPlistValue> parsed = ovu_propertyListFromData(bytes, &parseError);
  const OVPlistDictionary* top = parsed ? parsed->dictionary() : nullptr;
  const OVPlistValue* listed = top != nullptr ? top->find(kNotesKey) : nullptr;
  const OVPlistArray* entries = listed != nullptr ? listed->array() : nullptr;
  if (entries == nullptr) {
    *damage = parsed ? "it holds no list of notes" : parseError.description;
  } else if (damaged > 0 || entries->size() != texts.fields.size()) {
    *damage = "some of its " + std::to_string(entries->size()) + " notes do not check out";
  }
  return notes;
}

}  // namespace

OVPackageNotes::OVPackageNotes(const OVSettings& settings)
    : record_(kOVPackageNotesFile, kNotesKey, settings) {}

std::filesystem::path OVPackageNotes::plistURL(const OVSettings& settings) {
  return OVStoredRecord(kOVPackageNotesFile, settings).path();
}

std::optional<OVPackageNotes::Contents> OVPackageNotes::read(const OVSettings& settings,
                                                             OVStoredFileFailure* failure,
                                                             OVError* error) {
  const std::optional<std::string> bytes =
      OVStoredRecord(kOVPackageNotesFile, settings)
          .readBytes(kOVMaxPropertyListFileSize, failure, error);
  if (!bytes) {
    // A record that does not exist yet is no failure: it reads as no notes and no damage.
    if (*failure == OVStoredFileFailure::Missing) return Contents{};
    return std::nullopt;
  }
  Contents contents;
  contents.notes = notesIn(*bytes, &contents.damage);
  return contents;
}

void OVPackageNotes::loadLocked() const {
  if (loaded_) return;
  // Set before the load is tried, so the record is read once per object. When that read gives
  // nothing, the notes start empty and later calls do not try again.
  loaded_ = true;
  const std::optional<std::string> bytes =
      record_.load("the packages it noted that a killed launch left are not reported to the server",
                   "the packages' notes", "the packages it notes");
  if (!bytes) return;
  std::optional<std::string> damage;
  notes_ = notesIn(*bytes, &damage);
  // findLocked() sees notes only through places_, so the index must be rebuilt whenever notes_ is
  // replaced or loses an element.
  reindexLocked();
  if (!damage) return;
  record_.setDamagedAside(*damage, "the " + std::to_string(notes_.size()) +
                                       " notes that check out are kept, any other is not");
  // Comes after the damaged record was set aside, so that the new one does not take the place of
  // bytes not yet put away.
  saveOrLogLocked("the notes that check out are kept by this launch only");
}

bool OVPackageNotes::saveLocked(OVError* error) const {
  size_t reported =
      static_cast<size_t>(std::count_if(notes_.begin(), notes_.end(), [](const Note& note) {
        return note.stage == Stage::Reported;
      }));
  if (reported > kMaxReportedNotes) {
    // Walks from the front and drops reported notes until the bound holds. With 66 of them, the
    // first two go, the count falls to 64 and the rest stay; taken and failed notes are passed
    // over wherever they lie.
    std::erase_if(notes_, [&](const Note& note) {
      if (reported <= kMaxReportedNotes || note.stage != Stage::Reported) return false;
      --reported;
      return true;
    });
    reindexLocked();
  }
  // The whole list is written each time, so any save also carries the failures failed() left in
  // memory.
  failuresUnwritten_ = false;
  return record_.save(
      notes_.size(), [&](size_t i) { return entryOf(notes_[i]); }, error);
}

void OVPackageNotes::saveOrLogLocked(const char* consequence) const {
  OVError error;
  if (saveLocked(&error)) return;
  OVLog::log(OVLogLevelError, "The record of the packages' notes %@ cannot be written (%@): %@",
             record_.path(), error, consequence);
}

// The pointer goes into notes_, so it is good only until a note is added or removed.
OVPackageNotes::Note* OVPackageNotes::findLocked(const std::string& bundleID) const {
  const auto found = places_.find(bundleID);
  return found == places_.end() ? nullptr : &notes_[found->second];
}

void OVPackageNotes::addLocked(Note note) const {
  // The place is taken before the push, when the size is still the new note's index (3 when three
  // notes are there), and before the move empties the identifier used as key.
  places_[note.bundleID] = notes_.size();
  notes_.push_back(std::move(note));
}

void OVPackageNotes::reindexLocked() const {
  places_.clear();
  for (size_t place = 0; place < notes_.size(); ++place) places_[notes_[place].bundleID] = place;
}

bool OVPackageNotes::taken(const std::string& commandUuid,
                           const std::vector<std::string>& bundleIDs, OVError* error) {
  std::lock_guard lock(mutex_);
  loadLocked();
  // At most one more note each, made room for once: a command may take thousands.
  notes_.reserve(notes_.size() + bundleIDs.size());
  for (const std::string& bundleID : bundleIDs) {
    // A package taken again starts afresh: its earlier stage and reason are overwritten, while its
    // place in the list stays. An identifier repeated within one command finds the note just added
    // and makes no second one.
    const Note note{bundleID, commandUuid, Stage::Taken, {}};
    if (Note* kept = findLocked(bundleID)) {
      *kept = note;
    } else {
      addLocked(note);
    }
  }
  return saveLocked(error);
}

void OVPackageNotes::failed(const std::string& commandUuid, const std::string& bundleID,
                            const std::string& reason) {
  std::lock_guard lock(mutex_);
  loadLocked();
  // A reason of 5000 bytes is kept as its first 4096 and three dots.
  const Note note{
      bundleID, commandUuid, Stage::Failed,
      reason.size() > kMaxReasonBytes ? reason.substr(0, kMaxReasonBytes) + "..." : reason};
  if (Note* kept = findLocked(bundleID)) {
    *kept = note;
  } else {
    addLocked(note);
  }
  failuresUnwritten_ = true;
}

void OVPackageNotes::writeFailures() {
  std::lock_guard lock(mutex_);
  // The flag is set only by failed(), which has loaded the notes by then, so no load is needed
  // here.
  if (!failuresUnwritten_) return;
  saveOrLogLocked("why the packages failed is not kept");
}

void OVPackageNotes::kept(const std::vector<std::string>& bundleIDs, const std::string& reason) {
  std::lock_guard lock(mutex_);
  loadLocked();
  bool changed = false;
  for (const std::string& bundleID : bundleIDs) {
    Note* note = findLocked(bundleID);
    // A note already reported is left as it is, so a repeated call changes nothing and writes
    // nothing.
    if (note == nullptr || note->stage == Stage::Reported) continue;
    note->stage = Stage::Reported;
    // A reason that failed() gave is more exact than the general one passed here, so it wins.
    if (note->reason.empty()) note->reason = reason;
    changed = true;
  }
  if (changed) {
    saveOrLogLocked("a later launch may report the failure of these packages a second time");
  }
}

void OVPackageNotes::handedOver(const std::vector<std::string>& bundleIDs) {
  std::lock_guard lock(mutex_);
  loadLocked();
  // The views point into bundleIDs, which outlives the set. The set allows one pass over the
  // notes, however many packages were handed over.
  const std::unordered_set<std::string_view> handed(bundleIDs.begin(), bundleIDs.end());
  const size_t before = notes_.size();
  std::erase_if(notes_, [&](const Note& note) { return handed.contains(note.bundleID); });
  if (notes_.size() != before) {
    reindexLocked();
    saveOrLogLocked("the runner's answer for these packages forgets their notes");
  }
}

void OVPackageNotes::answered(const std::string& commandUuid, const std::string& bundleID,
                              bool installed) {
  std::lock_guard lock(mutex_);
  loadLocked();
  Note* note = findLocked(bundleID);
  if (installed) {
    if (note == nullptr) return;
    std::erase_if(notes_, [&](const Note& kept) { return kept.bundleID == bundleID; });
    reindexLocked();
  } else {
    const Note answered{bundleID, commandUuid, Stage::Reported,
                        "the runner answered that its installation failed"};
    // The same answer read twice leaves the note equal, and the record is not written again.
    if (note != nullptr && *note == answered) return;
    if (note != nullptr) {
      *note = answered;
    } else {
      addLocked(answered);
    }
  }
  saveOrLogLocked("the runner's answer for the package is not noted");
}

std::vector<OVPackageNotes::Note> OVPackageNotes::all() const {
  std::lock_guard lock(mutex_);
  loadLocked();
  // Returns a copy, as the list may change once the lock is released.
  return notes_;
}
