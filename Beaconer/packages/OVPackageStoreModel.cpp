/*
 * Keeps the registry's packages, their counts and the packages in progress in step with the
 * changes applied, and works out how large an archive of them would be without writing it. A model
 * either holds the full records, which then answer lookups directly, or knows packages and texts
 * by checksum, with its own changes lying over the snapshot's tables. Counts have to move before
 * the record or key they describe, because the old state and the texts already held are read from
 * what is still there. A tally carries its own copy of the counts, so growth can be tried without
 * touching the model.
 */
#include "Beaconer/packages/OVPackageStoreModel.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "Beaconer/packages/OVPackageDescription.h"
#include "foundation/base/OVChecksum.h"
#include "foundation/storage/OVArchivedRecordsWriter.h"

namespace Archive = OVPackageRegistryArchive;

namespace {

// The texts an archive of records writes for its frame, which a record's text may be.
const std::vector<std::string_view>& frameTexts() {
  // Built on the first call and shared by every model, as the form of the archive does not depend
  // on the records.
  static const std::vector<std::string_view> kTexts =
      ovu_archivedFrameTexts(OVPackageInfo::archivedForm(), 1);
  return kTexts;
}

}  // namespace

OVPackageStoreModel::OVPackageStoreModel(OVPackageStoreSnapshot snapshot)
    : known_(std::move(snapshot)) {}

// States are left out of the texts gathered here: hasText() answers for them from the counts, so a
// state that no record has any longer stops counting as held.
OVPackageStoreModel::OVPackageStoreModel(Packages records,
                                         const std::map<std::string, OVPackageTimes>& times)
    : records_(std::move(records)) {
  // The key and the bundle identifier are normally one text, which leaves four for each record.
  texts_.reserve(4 * records_->size());
  for (const auto& [key, record] : *records_) {
    texts_.insert(key);
    texts_.insert({record->bundleID(), record->version(), record->name(), record->ovphash()});
  }
  known_ = OVPackageStoreSnapshot::of(*records_, texts_, times, false);
}

bool OVPackageStoreModel::takeKeys(std::string content) {
  keysTaken_ = known_.takeTable(std::move(content));
  return keysTaken_;
}

// While no table has been accepted, hasText() cannot rule out a text it does not find and gives
// its caller's assumption instead.
bool OVPackageStoreModel::takeTexts(std::string content) {
  textsTaken_ = known_.takeTexts(std::move(content));
  return textsTaken_;
}

std::optional<char> OVPackageStoreModel::codeOf(const std::string& key) const {
  if (records_) {
    auto found = records_->find(key);
    if (found == records_->end()) return std::nullopt;
    return found->second->stateCode();
  }
  const uint64_t checksum = ovu_checksum(key);
  auto changed = changedKeys_.find(checksum);
  const std::optional<char> code =
      changed != changedKeys_.end() ? changed->second : known_.codeOf(checksum);
  // A row with this code stands for a text and not for a package, so the key counts as unknown
  // here, while hasText() still takes the same row as proof that the text is held.
  if (code == OVPackageStoreSnapshot::kText) return std::nullopt;
  return code;
}

const OVPackageStoreModel::Pending* OVPackageStoreModel::pending(const std::string& key) const {
  auto found = known_.inProgress.find(key);
  return found == known_.inProgress.end() ? nullptr : &found->second;
}

// Nothing means the states were not counted; zero means they were and no package has this one.
std::optional<uint64_t> OVPackageStoreModel::countIn(OVPackageState state) const {
  if (!known_.counts.statesKnown) return std::nullopt;
  auto found = known_.counts.states.find(ovu_spellingOf(state).code);
  return found == known_.counts.states.end() ? 0 : found->second;
}

std::string OVPackageStoreModel::description() const {
  return OVPackageDescription::of(known_.described, known_.counts.records);
}

// With full records the key must be among them, since at() throws otherwise, and the text is the
// one stored now, so this has to run before the record's state is set. Without them the text is
// derived from the code, and a code that names no state gives nothing.
std::optional<std::string> OVPackageStoreModel::stateTextOf(const std::string& key,
                                                            char code) const {
  if (records_) return records_->at(key)->storedState();
  const std::optional<OVPackageState> state = ovu_stateCoded(code);
  if (!state) return std::nullopt;
  return std::string(OVPackageInfo::storedText(*state));
}

// Whether the archive already holds this text, in which case another use of it adds no text. The
// surest sources are asked first; `assumeHeld` decides only when the texts' table has not been
// taken and nothing else settled it.
bool OVPackageStoreModel::hasText(std::string_view text, const OVPackageStoreCounts& counts,
                                  const Texts* added, bool assumeHeld) const {
  if (added && added->count(text)) return true;
  // A state's spelling is held as long as some record has that state, so callers must pass the
  // counts as they stand at the moment they ask about.
  if (const std::optional<OVPackageState> state = ovu_stateSpelled(text);
      state && *state != OVPackageState::Invalid) {
    auto holding = counts.states.find(ovu_spellingOf(*state).code);
    if (holding != counts.states.end() && holding->second > 0) return true;
  }
  if (records_) return texts_.count(text) > 0;
  const auto& named = OVPackageStoreSnapshot::namedTexts();
  // Named texts are tracked by their spelling, and that answer is final: the checksum tables are
  // not asked about them.
  if (std::find(named.begin(), named.end(), text) != named.end()) {
    return known_.named.count(text) > 0;
  }
  const uint64_t checksum = ovu_checksum(text);
  if (changedKeys_.count(checksum) || addedTexts_.count(checksum) ||
      known_.codeOf(checksum).has_value()) {
    return true;
  }
  if (!textsTaken_) return assumeHeld;
  return known_.holdsText(checksum);
}

// The counts with one more record, leaving `counts` as they were. `fresh` receives views into the
// package's own strings, so the package must outlive it; the state is kept out, being a local
// string here.
OVPackageStoreCounts OVPackageStoreModel::grown(const OVPackageStoreCounts& counts,
                                                const OVPackageInfo& package, const Texts* added,
                                                bool assumeHeld,
                                                std::vector<std::string_view>* fresh) const {
  OVPackageStoreCounts grown = counts;
  // The structure is measured for both numbers of records and only the difference is added, so it
  // need not grow by the same amount for each record.
  const OVPropertyListExtent before = Archive::structureOf(counts.records);
  const OVPropertyListExtent after = Archive::structureOf(counts.records + 1);
  grown.count.values += after.values - before.values;
  grown.count.expandedBytes += after.expandedBytes - before.expandedBytes +
                               Archive::countedBytesOf(package.bundleID(), package);
  if (grown.texts) {
    const std::string state = package.storedState();
    const std::string_view cells[] = {package.bundleID(), package.version(), package.name(),
                                      package.ovphash(), state};
    for (size_t i = 0; i < std::size(cells); ++i) {
      // A text repeated within the record counts once: with version and name both "1.0", the name
      // is skipped because the version came before it.
      if (std::find(cells, cells + i, cells[i]) != cells + i) continue;
      if (hasText(cells[i], counts, added, assumeHeld)) continue;
      // The last cell is the state.
      if (fresh && i + 1 < std::size(cells)) fresh->push_back(cells[i]);
      ++grown.texts->count;
      grown.texts->bytes += ovu_archivedTextSize(cells[i]);
    }
  }
  ++grown.records;
  ++grown.states[package.stateCode()];
  return grown;
}

OVPackageStoreCounts OVPackageStoreModel::grown(const Tally& tally,
                                                const OVPackageInfo& package) const {
  return grown(tally.counts, package, &tally.added);
}

// A lower bound: without the texts' table, a text not found elsewhere passes as held and adds
// nothing. A record with four such texts adds none of them to the count, though the archive may
// need all four.
OVPackageStoreCounts OVPackageStoreModel::leastGrown(const Tally& tally,
                                                     const OVPackageInfo& package) const {
  return grown(tally.counts, package, &tally.added, true);
}

OVPackageStoreModel::Tally OVPackageStoreModel::tally() const {
  Tally tally{known_.counts, {}, {}};
  // Looked up once a take: a record's texts other than its state only ever add to them.
  for (std::string_view text : frameTexts()) {
    if (hasText(text, known_.counts, nullptr)) tally.frameTexts.push_back(text);
  }
  return tally;
}

// `grown` must be worked out from this tally before the call, as afterwards the package's texts
// count as held and would add nothing. The state is not added, since the new counts already carry
// it.
void OVPackageStoreModel::add(Tally& tally, OVPackageStoreCounts grown,
                              const OVPackageInfo& package) const {
  tally.counts = std::move(grown);
  for (const std::string* text :
       {&package.bundleID(), &package.version(), &package.name(), &package.ovphash()}) {
    tally.added.insert(*text);
    const auto& frame = frameTexts();
    auto& held = tally.frameTexts;
    if (std::find(frame.begin(), frame.end(), *text) != frame.end() &&
        std::find(held.begin(), held.end(), *text) == held.end()) {
      held.push_back(*text);
    }
  }
}

// Moves one record from `code` to `state` within the counts. `code` must be the one the counts
// hold for it now, or the wrong state loses a record.
void OVPackageStoreModel::restate(OVPackageStoreCounts& counts, const std::string& key, char code,
                                  OVPackageState state, const Texts* added) const {
  const std::optional<std::string> before = stateTextOf(key, code);
  const std::string_view after = OVPackageInfo::storedText(state);
  if (!before) {
    // What the record held is not known, so neither is what the archive loses.
    counts.countExact = false;
    counts.texts.reset();
  } else {
    counts.count.expandedBytes += Archive::countedBytesOf(after);
    counts.count.expandedBytes -= Archive::countedBytesOf(*before);
  }
  // Asked before the counts move, because once the new state has a record its text would look held
  // already. If the only "InProgress" record changes to a state no other record has, and neither
  // text is used elsewhere, the old text is taken off below and the new one added: the number of
  // texts stays the same and only their bytes differ.
  const bool hadAfter = hasText(after, counts, added);
  --counts.states[code];
  ++counts.states[ovu_spellingOf(state).code];
  // This also covers an unknown old text, which cleared the texts above, so `before` has a value
  // from here on.
  if (!counts.texts) return;
  // Asked after the old state lost its record: the text goes only if no other record has that
  // state and no other cell spells it. Restating a record to the state it has changes nothing, as
  // its count is back where it was.
  if (!hasText(*before, counts, added)) {
    --counts.texts->count;
    counts.texts->bytes -= ovu_archivedTextSize(*before);
  }
  if (!hadAfter) {
    ++counts.texts->count;
    counts.texts->bytes += ovu_archivedTextSize(after);
  }
}

void OVPackageStoreModel::restate(Tally& tally, const std::string& key, char code,
                                  OVPackageState state) const {
  restate(tally.counts, key, code, state, &tally.added);
}

// Gives nothing rather than a size that may be off: the texts must be counted, the bytes exact,
// and no record may be coded kOther.
std::optional<uint64_t> OVPackageStoreModel::fileSize(const OVPackageStoreCounts& counts,
                                                      const Tally& tally) const {
  auto foreign = counts.states.find(OVPackageStoreSnapshot::kOther);
  if (!counts.texts || !counts.countExact ||
      (foreign != counts.states.end() && foreign->second > 0)) {
    return std::nullopt;
  }
  return ovu_archivedRecordsSize(
      OVPackageInfo::archivedForm(), {counts.records, counts.texts->count, counts.texts->bytes},
      [&](std::string_view text) {
        return std::find(tally.frameTexts.begin(), tally.frameTexts.end(), text) !=
               tally.frameTexts.end();
      });
}

void OVPackageStoreModel::restate(const std::string& key, char code, OVPackageState state) {
  // The counts go first, because they read the old state's text from the record that is changed
  // next.
  restate(known_.counts, key, code, state, nullptr);
  if (records_) {
    records_->at(key)->setState(state);
  } else {
    changedKeys_[ovu_checksum(key)] = ovu_spellingOf(state).code;
  }
  if (auto described = known_.described.find(key); described != known_.described.end()) {
    described->second->setState(state);
  }
}

// Must follow grown(), which finds `fresh` by what the model held before this record.
void OVPackageStoreModel::keepTexts(const OVPackageInfoPtr& record,
                                    const std::vector<std::string_view>& fresh) {
  if (records_) {
    (*records_)[record->bundleID()] = record;
    texts_.insert({record->bundleID(), record->version(), record->name(), record->ovphash()});
    return;
  }
  changedKeys_[ovu_checksum(record->bundleID())] = record->stateCode();
  const auto& named = OVPackageStoreSnapshot::namedTexts();
  auto isNamed = [&](std::string_view text) {
    return std::find(named.begin(), named.end(), text) != named.end();
  };
  // A named text is kept whatever held it before: a state's spelling may be held by states alone.
  for (const std::string* text :
       {&record->bundleID(), &record->version(), &record->name(), &record->ovphash()}) {
    if (isNamed(*text)) known_.named.insert(*text);
  }
  // Named texts were kept above, and the bundle identifier's checksum is already in changedKeys_,
  // where hasText() looks as well.
  for (const std::string_view text : fresh) {
    if (!isNamed(text) && text != record->bundleID()) addedTexts_.insert(ovu_checksum(text));
  }
}

void OVPackageStoreModel::apply(const OVPackageStoreChange& change) {
  using Kind = OVPackageStoreChange::Kind;
  const std::string& key = change.key;
  switch (change.kind) {
    case Kind::Store:
      break;
    case Kind::Take: {
      std::optional<std::string> name;
      // A package already known keeps its stored version, name and hash; only its state and times
      // change, and the ones in the change are not used.
      if (const std::optional<char> code = codeOf(key)) {
        restate(key, *code, OVPackageState::InProgress);
        if (records_) {
          name = records_->at(key)->name();
        } else if (auto described = known_.described.find(key);
                   described != known_.described.end()) {
          name = described->second->name();
        }
      } else {
        const auto record =
            std::make_shared<OVPackageInfo>(key, change.version, change.name, change.hash);
        std::vector<std::string_view> fresh;
        known_.counts = grown(known_.counts, *record, nullptr, false, &fresh);
        keepTexts(record, fresh);
        name = change.name;
        auto& described = known_.described;
        // The described packages are the first ones by key. When they are full, a key past the
        // last is left out and an earlier one pushes the last out. The size is tested first, so
        // the last key is read only from a full map.
        if (described.size() < OVPackageDescription::kDescribedPackages ||
            key < described.rbegin()->first) {
          if (described.size() == OVPackageDescription::kDescribedPackages) {
            described.erase(std::prev(described.end()));
          }
          // A record of its own, apart from the one in records_, which is why restate() sets the
          // state in both places.
          described[key] =
              std::make_shared<OVPackageInfo>(key, change.version, change.name, change.hash);
        }
      }
      // Taking a package again replaces its entry, so an earlier hand-over time is dropped.
      known_.inProgress[key] = {name, {OVPackageStoreJournal::dateOf(change.taken), std::nullopt}};
      break;
    }
    case Kind::HandOver:
      if (auto found = known_.inProgress.find(key); found != known_.inProgress.end()) {
        found->second.times.handedOver = OVPackageStoreJournal::dateOf(change.handed);
      }
      break;
    case Kind::State: {
      const std::optional<char> code = codeOf(key);
      // A state for a package the model does not know is ignored.
      if (!code) break;
      restate(key, *code, change.state);
      if (change.state != OVPackageState::InProgress) {
        // Only packages in progress have times, so leaving that state drops them. One that enters
        // it this way starts with no times, and one already in it keeps those it has.
        known_.inProgress.erase(key);
      } else if (!known_.inProgress.count(key)) {
        known_.inProgress[key] = {
            records_ ? std::optional(records_->at(key)->name()) : std::nullopt, {}};
      }
      break;
    }
    case Kind::Times:
      if (auto found = known_.inProgress.find(key); found != known_.inProgress.end()) {
        found->second.times = {OVPackageStoreJournal::dateOf(change.taken),
                               OVPackageStoreJournal::dateOf(change.handed)};
      }
      break;
  }
}

OVPackageStoreSnapshot& OVPackageStoreModel::snapshot(bool* keysChanged, bool* textsChanged) {
  if (records_) {
    std::map<std::string, OVPackageTimes> times;
    // The times live only in the snapshot about to be replaced, so they are copied out first.
    for (const auto& [key, pending] : known_.inProgress) times[key] = pending.times;
    known_ = OVPackageStoreSnapshot::of(*records_, texts_, times, true);
    *keysChanged = *textsChanged = true;
  } else {
    // A launch that changed a few states leaves the tables' files as they are.
    *keysChanged = known_.change(changedKeys_);
    *textsChanged = known_.addTexts(addedTexts_, textsTaken_);
    // The snapshot has taken these over, and the next call should report only what changes after
    // this one.
    changedKeys_.clear();
    addedTexts_.clear();
  }
  return known_;
}
