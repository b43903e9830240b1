/*
 * Turns the records into a compact text form and back, so that a launch can know its packages
 * without reading each one. of() counts the records and builds the rows of both tables; content()
 * prints everything but those rows, closed by a checksum; fromContent() takes the lines back in
 * the same order. What fromContent() returns is incomplete: takeDescribed(), takeTable() and
 * takeTexts() supply the rest when it is needed, and leave the snapshot as it was when they fail.
 * Later changes gather in `overrides` and `addedTexts`, which lookups consult beside the tables,
 * until change() or addTexts() folds them in.
 */
#include "Beaconer/packages/OVPackageStoreSnapshot.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "Beaconer/packages/OVPackageDescription.h"
#include "Beaconer/packages/OVPackageStoreJournal.h"
#include "foundation/base/OVChecksum.h"
#include "foundation/base/OVHex.h"
#include "foundation/storage/OVArchivedRecordsWriter.h"

namespace {

// Version 5 counts the records' distinct texts, keeps the named ones in its content and a row for
// each other in the text table. Versions 4 (which kept those rows among the keys) and 3 (which
// counted no texts) are trusted all the same, without the texts: the first new record then reads
// every record to judge its fit. A snapshot of an earlier version is not trusted, so the launch
// that finds one reads every record once.
constexpr std::string_view kHeading = "PackageLedger.snapshot 5";
// The order matters: fromContent() tells the version with the longer "records" line by its place
// here, the second.
constexpr std::string_view kEarlierHeadings[] = {"PackageLedger.snapshot 4",
                                                 "PackageLedger.snapshot 3"};

// Reads the lines of a snapshot's content in order.
class Lines {
 public:
  // Keeps a view only, as are the lines, fields and rows handed out, so the text must outlive them
  // all.
  explicit Lines(std::string_view text) : rest_(text) {}
  // A last line without its newline counts as no line and stays in rest().
  std::optional<std::string_view> next() {
    const size_t end = rest_.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return line;
  }
  std::string_view rest() const { return rest_; }
  // The next `count` rows of a table, or nothing when there are fewer.
  std::optional<std::string_view> rows(size_t count) {
    // Divides rather than multiplies: a huge `count` from the file could overflow the product and
    // pass.
    if (count > rest_.size() / OVPackageStoreKeys::kRowLength) return std::nullopt;
    const std::string_view rows = rest_.substr(0, count * OVPackageStoreKeys::kRowLength);
    rest_.remove_prefix(rows.size());
    return rows;
  }
  // Splits at each single space, so two in a row give an empty field and an empty line gives one
  // empty field. No line at all gives no fields, which is why callers check the size before they
  // index.
  std::vector<std::string_view> fields() {
    std::vector<std::string_view> fields;
    const std::optional<std::string_view> line = next();
    if (!line) return fields;
    for (size_t start = 0;;) {
      const size_t space = line->find(' ', start);
      // At the last field `space` is npos, and substr() cuts the oversized length to what the line
      // has left.
      fields.push_back(line->substr(start, space - start));
      if (space == std::string_view::npos) return fields;
      start = space + 1;
    }
  }

 private:
  std::string_view rest_;
};

template <typename Number>
bool parse(std::string_view text, Number& number, int base = 10) {
  // The number must fill the whole text: "12x", an empty text and a value too large for `Number`
  // all fail.
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number, base);
  return failure == std::errc() && end == text.data() + text.size();
}

std::optional<std::string> bytesOf(std::string_view hex) { return ovu_bytesFromHex(hex); }

// As ovu_hexString writes it.
void appendHex(std::string& text, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t at = text.size();
  // Grows the text once, then fills the new digits in place: three bytes add six characters.
  text.resize(at + 2 * bytes.size());
  char* digit = text.data() + at;
  // The bytes are taken as unsigned, since a negative char would index outside the digits.
  for (const unsigned char byte : bytes) {
    *digit++ = kDigits[byte >> 4];
    *digit++ = kDigits[byte & 0x0f];
  }
}

std::string tableLine(std::string_view name, const OVPackageStoreSnapshot::Table& table) {
  return std::string(name) + ' ' + std::to_string(table.rows) + ' ' +
         ovu_checksumText(table.checksum) + ' ' + table.stamp + "\n";
}

// A table's line: its rows, checksum and stamp, the stamp being the rest of the line, compared
// whole with the file's.
std::optional<OVPackageStoreSnapshot::Table> tableOf(std::optional<std::string_view> line,
                                                     std::string_view name) {
  // The space after the name is checked too, so a longer word that starts with `name` does not
  // pass. substr() cannot throw here, as starts_with() has shown the line to be long enough.
  if (!line || !line->starts_with(name) || line->substr(name.size(), 1) != " ") {
    return std::nullopt;
  }
  const std::string_view described = line->substr(name.size() + 1);
  const size_t rowsEnd = described.find(' ');
  OVPackageStoreSnapshot::Table table;
  // The length is tested before any index. With "12" for the rows, rowsEnd is 2, the checksum
  // fills 3 to 18, the space is at 19 and the stamp starts at 20, so 20 characters are the least
  // and the stamp may be empty.
  if (rowsEnd == std::string_view::npos || described.size() < rowsEnd + 1 + 16 + 1 ||
      described[rowsEnd + 1 + 16] != ' ' || !parse(described.substr(0, rowsEnd), table.rows) ||
      !parse(described.substr(rowsEnd + 1, 16), table.checksum, 16)) {
    return std::nullopt;
  }
  table.stamp = described.substr(rowsEnd + 1 + 16 + 1);
  return table;
}

// The rows of an overrides' list: its heading line ("<name> <count>") and its rows.
std::optional<OVPackageStoreKeys> rowsOf(Lines& lines, std::string_view name) {
  const std::vector<std::string_view> fields = lines.fields();
  size_t count = 0;
  // The heading's count alone says how far the rows reach; they are cut by length, not by
  // newlines.
  if (fields.size() != 2 || fields[0] != name || !parse(fields[1], count)) return std::nullopt;
  const std::optional<std::string_view> rows = lines.rows(count);
  if (!rows) return std::nullopt;
  return OVPackageStoreKeys::fromRows(std::string(*rows), count);
}

// The rows of a table's file when they are the ones `table` describes.
std::optional<OVPackageStoreKeys> rowsDescribedBy(const OVPackageStoreSnapshot::Table& table,
                                                  std::string content) {
  // The length goes first, so a file of the wrong size is refused without a checksum over it.
  if (content.size() != table.rows * OVPackageStoreKeys::kRowLength ||
      ovu_wideChecksum(content) != table.checksum) {
    return std::nullopt;
  }
  return OVPackageStoreKeys::fromRows(std::move(content), table.rows);
}

}  // namespace

const std::vector<std::string_view>& OVPackageStoreSnapshot::namedTexts() {
  // Built at the first call and kept for the whole process as views, so the texts behind them must
  // live as long.
  static const std::vector<std::string_view> kNamed = [] {
    std::vector<std::string_view> named = ovu_archivedFrameTexts(OVPackageInfo::archivedForm(), 1);
    for (const OVPackageState state :
         {OVPackageState::InProgress, OVPackageState::Installed, OVPackageState::Error}) {
      named.push_back(ovu_spellingOf(state).text);
    }
    return named;
  }();
  return kNamed;
}

// Goes once over the records for counts, copies and keys, then over `texts`. The views in `texts`
// are only read here, and the named ones are copied. `table` and `textTable` stay unset: they
// describe files, and must be filled in once those are written and before content() is called.
OVPackageStoreSnapshot OVPackageStoreSnapshot::of(
    const OVPackageRegistryArchive::Packages& records,
    const std::unordered_set<std::string_view>& texts,
    const std::map<std::string, OVPackageTimes>& times, bool withTables) {
  OVPackageStoreSnapshot snapshot;
  OVPackageStoreCounts& counts = snapshot.counts;
  counts.records = records.size();
  counts.count = OVPackageRegistryArchive::countOf(records);
  std::vector<std::pair<uint64_t, char>> keys;
  if (withTables) keys.reserve(records.size());
  for (const auto& [key, record] : records) {
    if (snapshot.described.size() < OVPackageDescription::kDescribedPackages) {
      // A copy: the records change state after the snapshot is made.
      snapshot.described[key] =
          std::make_shared<OVPackageInfo>(record->bundleID(), record->version(), record->name(),
                                          record->ovphash(), record->storedState());
    }
    if (record->state() == OVPackageState::InProgress) {
      auto found = times.find(key);
      // A package without a known time still gets its entry, with empty times.
      snapshot.inProgress[key] = {record->name(),
                                  found == times.end() ? OVPackageTimes{} : found->second};
    }
    ++counts.states[record->stateCode()];
    if (withTables) keys.emplace_back(ovu_checksum(key), record->stateCode());
  }
  // Each distinct text counts once, however many records hold it. The states' texts come on top,
  // unless a record's other field holds the same text: three texts and records in two states, one
  // of whose spellings is among the three, make 3 + 1 = 4.
  counts.texts = OVPackageStoreCounts::Texts{};
  for (std::string_view text : texts) counts.texts->bytes += ovu_archivedTextSize(text);
  counts.texts->count = texts.size();
  for (const auto& [code, holding] : counts.states) {
    const std::optional<OVPackageState> state = ovu_stateCoded(code);
    if (!state || holding == 0) continue;
    const std::string_view text = OVPackageInfo::storedText(*state);
    if (texts.count(text)) continue;
    ++counts.texts->count;
    counts.texts->bytes += ovu_archivedTextSize(text);
  }
  // A text no version writes may also be another record's, which the counts cannot tell.
  if (counts.states.count(kOther)) counts.texts.reset();
  for (std::string_view text : namedTexts()) {
    if (texts.count(text)) snapshot.named.emplace(text);
  }
  if (withTables) {
    std::sort(keys.begin(), keys.end());
    std::vector<std::pair<uint64_t, char>> others;
    others.reserve(texts.size());
    for (std::string_view text : texts) {
      // A key's own row stands for its text, and a named text is kept by name.
      const uint64_t checksum = ovu_checksum(text);
      // '\0' sorts before any ASCII code, so the search lands on the first row of that checksum if
      // there is one. Among checksums 5, 7 and 9, a search for 7 finds its row, while one for 8
      // lands on 9 and the comparison below rejects it.
      auto key = std::lower_bound(keys.begin(), keys.end(), std::pair(checksum, '\0'));
      if ((key != keys.end() && key->first == checksum) || snapshot.named.count(text)) continue;
      others.emplace_back(checksum, kText);
    }
    // Two texts of one checksum are one row.
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
    // Moved only now, because the loop above searches `keys`.
    snapshot.keys = OVPackageStoreKeys::of(std::move(keys));
    snapshot.texts = OVPackageStoreKeys::of(std::move(others));
  }
  return snapshot;
}

// fromContent() reads the lines by position, so a line added or moved here must change there too,
// under a new heading. The stamp must hold no newline, as it is read back as one line.
std::string OVPackageStoreSnapshot::content(std::string_view stamp) const {
  std::string text = std::string(kHeading) + "\nstamp " + std::string(stamp) + "\n";
  // Unknown texts are written as two dashes, so the line has seven fields either way.
  text += "records " + std::to_string(counts.records) + ' ' + (counts.countExact ? "1" : "0") +
          ' ' + std::to_string(counts.count.values) + ' ' +
          std::to_string(counts.count.expandedBytes) + ' ' +
          (counts.texts
               ? std::to_string(counts.texts->count) + ' ' + std::to_string(counts.texts->bytes)
               : std::string("- -")) +
          "\n";
  text += "states";
  // A lone dash means the counts are not known, while a bare "states" means they are known and
  // there are none. fromContent() tells the two apart.
  if (counts.statesKnown) {
    for (const auto& [code, holding] : counts.states) {
      if (holding > 0) text += ' ' + std::string(1, code) + std::to_string(holding);
    }
  } else {
    text += " -";
  }
  text += "\nprogress " + std::to_string(inProgress.size()) + "\n";
  for (const auto& [key, pending] : inProgress) {
    // A dash stands for a name that was not read; it is no hexadecimal digit, so no written name
    // looks like it.
    text += ovu_hexString(key) + ' ' + (pending.name ? ovu_hexString(*pending.name) : "-") + ' ' +
            OVPackageStoreJournal::timeText(
                OVPackageStoreJournal::secondsOf(pending.times.takenInHand)) +
            ' ' +
            OVPackageStoreJournal::timeText(
                OVPackageStoreJournal::secondsOf(pending.times.handedOver)) +
            "\n";
  }
  // Lines not yet read are copied as they stand, which spares decoding them. `described` must then
  // be empty: its records would be written below as well, beyond the count given here.
  if (describedLines) {
    text += "described " +
            std::to_string(std::count(describedLines->begin(), describedLines->end(), '\n')) +
            "\n" + *describedLines;
  } else {
    text += "described " + std::to_string(described.size()) + "\n";
  }
  // Written in place: a hundred records' texts in hexadecimal, at every launch that changed one.
  for (const auto& [key, record] : described) {
    // Kept in a local because the list below takes only a view of it.
    const std::string state = record->storedState();
    for (const std::string_view field :
         {std::string_view(key), std::string_view(record->bundleID()),
          std::string_view(record->version()), std::string_view(record->name()),
          std::string_view(record->ovphash()), std::string_view(state)}) {
      appendHex(text, field);
      text += ' ';
    }
    // The space after the last field becomes the line's end.
    text.back() = '\n';
  }
  text += "named";
  for (const std::string& named : this->named) {
    text += ' ';
    appendHex(text, named);
  }
  text += "\n" + tableLine("table", table) + tableLine("texts", textTable);
  text += "overrides " + std::to_string(overrides.size()) + "\n";
  text += overrides.rows();
  text += "added " + std::to_string(addedTexts.size()) + "\n";
  text += addedTexts.rows();
  // The sum is taken over `text` before its own line is joined to it, just the part fromContent()
  // checks.
  return text + "sum " + ovu_checksumText(ovu_wideChecksum(text)) + "\n";
}

std::optional<OVPackageStoreSnapshot> OVPackageStoreSnapshot::fromContent(std::string_view content,
                                                                          std::string_view stamp) {
  // The checksum covers everything before its line, so nothing cut short or damaged is used.
  const size_t sumAt = content.rfind("sum ");
  uint64_t sum = 0;
  // The sum line must be the very end: "sum ", 16 digits and a newline, so with sumAt at 500 the
  // content has exactly 521 bytes.
  if (sumAt == std::string_view::npos || content.size() != sumAt + 4 + 16 + 1 ||
      content.back() != '\n' || !parse(content.substr(sumAt + 4, 16), sum, 16) ||
      sum != ovu_wideChecksum(content.substr(0, sumAt))) {
    return std::nullopt;
  }
  Lines lines(content.substr(0, sumAt));
  const std::optional<std::string_view> heading = lines.next();
  const bool earlier = std::find(std::begin(kEarlierHeadings), std::end(kEarlierHeadings),
                                 heading) != std::end(kEarlierHeadings);
  // Another stamp means the snapshot was written for other files than those at hand, so it is
  // refused however whole it is.
  if ((heading != kHeading && !earlier) || lines.next() != "stamp " + std::string(stamp)) {
    return std::nullopt;
  }
  OVPackageStoreSnapshot snapshot;
  OVPackageStoreCounts& counts = snapshot.counts;
  std::vector<std::string_view> fields = lines.fields();
  int exact = 0;
  const bool third = heading == kEarlierHeadings[1];
  // The size is tested first, which makes the indexing after it valid. The longer line's last
  // three fields are not read.
  if (fields.size() != (third ? 8 : 7) || fields[0] != "records" ||
      !parse(fields[1], counts.records) || !parse(fields[2], exact) ||
      !parse(fields[3], counts.count.values) || !parse(fields[4], counts.count.expandedBytes)) {
    return std::nullopt;
  }
  counts.countExact = exact == 1;
  // Only two dashes together mean "not known"; a single one fails to parse and refuses the
  // snapshot.
  if (!third && (fields[5] != "-" || fields[6] != "-")) {
    counts.texts = OVPackageStoreCounts::Texts{};
    if (!parse(fields[5], counts.texts->count) || !parse(fields[6], counts.texts->bytes)) {
      return std::nullopt;
    }
  }
  // An earlier version's texts are not kept apart from its keys: left uncounted.
  if (earlier) counts.texts.reset();
  // Earlier versions have no "states" line, so their counts wait for takeTable().
  counts.statesKnown = false;
  if (!earlier) {
    fields = lines.fields();
    if (fields.empty() || fields[0] != "states") return std::nullopt;
    counts.statesKnown = fields.size() != 2 || fields[1] != "-";
    for (size_t f = 1; counts.statesKnown && f < fields.size(); ++f) {
      uint64_t holding = 0;
      // A field is the code and its count run together: "x12" would be 12 records of code x.
      if (fields[f].size() < 2 || !parse(fields[f].substr(1), holding)) return std::nullopt;
      counts.states[fields[f][0]] = holding;
    }
  }
  size_t count = 0;
  fields = lines.fields();
  if (fields.size() != 2 || fields[0] != "progress" || !parse(fields[1], count))
    return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    fields = lines.fields();
    Pending pending;
    std::optional<std::string> key;
    std::optional<double> taken;
    std::optional<double> handed;
    if (fields.size() != 4 || !(key = bytesOf(fields[0])) ||
        !OVPackageStoreJournal::parseTime(fields[2], taken) ||
        !OVPackageStoreJournal::parseTime(fields[3], handed)) {
      return std::nullopt;
    }
    pending.times = {OVPackageStoreJournal::dateOf(taken), OVPackageStoreJournal::dateOf(handed)};
    if (fields[1] != "-" && !(pending.name = bytesOf(fields[1]))) return std::nullopt;
    snapshot.inProgress[std::move(*key)] = std::move(pending);
  }
  fields = lines.fields();
  if (fields.size() != 2 || fields[0] != "described" || !parse(fields[1], count)) {
    return std::nullopt;
  }
  // Checked whole by the sum: read into records only when they are needed.
  const std::string_view describedFrom = lines.rest();
  for (size_t i = 0; i < count; ++i) {
    if (!lines.next()) return std::nullopt;
  }
  // The loop only steps over the lines; how much shorter the rest became is their length. With 900
  // bytes left before and 700 after, the first 200 are kept, as a copy, so the snapshot does not
  // depend on `content`.
  snapshot.describedLines = describedFrom.substr(0, describedFrom.size() - lines.rest().size());
  if (!earlier) {
    fields = lines.fields();
    if (fields.empty() || fields[0] != "named") return std::nullopt;
    for (size_t f = 1; f < fields.size(); ++f) {
      std::optional<std::string> named = bytesOf(fields[f]);
      if (!named) return std::nullopt;
      snapshot.named.insert(std::move(*named));
    }
  }
  std::optional<Table> table = tableOf(lines.next(), "table");
  if (!table) return std::nullopt;
  snapshot.table = std::move(*table);
  if (!earlier) {
    table = tableOf(lines.next(), "texts");
    if (!table) return std::nullopt;
    snapshot.textTable = std::move(*table);
  }
  std::optional<OVPackageStoreKeys> overrides = rowsOf(lines, "overrides");
  if (!overrides) return std::nullopt;
  snapshot.overrides = std::move(*overrides);
  if (!earlier) {
    std::optional<OVPackageStoreKeys> added = rowsOf(lines, "added");
    if (!added) return std::nullopt;
    snapshot.addedTexts = std::move(*added);
  }
  // Anything left over means the counts and the lines disagree, so the whole is refused.
  if (!lines.rest().empty()) return std::nullopt;
  return snapshot;
}

// Reads into a local first, so a bad line leaves both `described` and `describedLines` untouched.
// Once read, further calls do nothing and return true.
bool OVPackageStoreSnapshot::takeDescribed() {
  if (!describedLines) return true;
  Lines lines(*describedLines);
  OVPackageRegistryArchive::Packages read;
  while (!lines.rest().empty()) {
    const std::vector<std::string_view> fields = lines.fields();
    if (fields.size() != 6) return false;
    std::optional<std::string> texts[6];
    for (size_t f = 0; f < 6; ++f) {
      if (!(texts[f] = bytesOf(fields[f]))) return false;
    }
    // The fields come in the order content() writes them: key, bundle identifier, version, name,
    // hash and state.
    read[*texts[0]] =
        std::make_shared<OVPackageInfo>(*texts[1], *texts[2], *texts[3], *texts[4], *texts[5]);
  }
  described = std::move(read);
  describedLines.reset();
  return true;
}

bool OVPackageStoreSnapshot::takeTable(std::string content) {
  // Needs `table` and `overrides` from fromContent() first, since the rows are judged against
  // both.
  std::optional<OVPackageStoreKeys> read = rowsDescribedBy(table, std::move(content));
  if (!read) return false;
  // The states' counts this version keeps were written with the table its checksum holds; an
  // earlier version's are counted from the rows, each record a row of the table or an override.
  if (!counts.statesKnown) {
    std::map<char, uint64_t> states = read->codeCountsWith(overrides);
    // An earlier table may hold rows of plain texts among its keys, and those are no records: if
    // 10 rows are counted and 3 are texts, 7 remain, and `records` must be 7 or the table is
    // refused.
    states.erase(kText);
    uint64_t keyed = 0;
    for (const auto& [code, count] : states) keyed += count;
    if (keyed != counts.records) return false;
    counts.states = std::move(states);
    counts.statesKnown = true;
  }
  keys = std::move(*read);
  return true;
}

bool OVPackageStoreSnapshot::takeTexts(std::string content) {
  std::optional<OVPackageStoreKeys> read = rowsDescribedBy(textTable, std::move(content));
  if (!read) return false;
  texts = std::move(*read);
  return true;
}

// The key table must have been taken, or built by of(), before this is called: with `keys` still
// empty, folding would make a table of the overrides alone and lose the file's rows.
bool OVPackageStoreSnapshot::change(const std::unordered_map<uint64_t, char>& changes) {
  if (changes.empty()) return false;
  overrides = overrides.with(changes);
  // A table of 32000 rows keeps up to 2000 overrides and folds them in at 2001; one of 1600 rows
  // would allow only 100, so the floor of 1024 holds instead. This keeps the big file from being
  // rewritten for a few changes.
  if (overrides.size() <= std::max(kLeastOverrides, keys.size() / 16)) return false;
  keys = keys.with(overrides);
  overrides = {};
  return true;
}

bool OVPackageStoreSnapshot::addTexts(const std::unordered_set<uint64_t>& added, bool textsTaken) {
  if (!added.empty()) {
    std::unordered_map<uint64_t, char> rows;
    for (const uint64_t checksum : added) rows[checksum] = kText;
    addedTexts = addedTexts.with(rows);
  }
  // While the text table is not taken, `texts` lacks the file's rows and a fold would drop them,
  // so additions pile up past the bound instead. An empty `added` does not end the call early, so
  // that such a pile can be folded once the table is taken.
  if (!textsTaken || addedTexts.size() <= std::max(kLeastOverrides, texts.size() / 16)) {
    return false;
  }
  texts = texts.with(addedTexts);
  addedTexts = {};
  return true;
}

std::optional<char> OVPackageStoreSnapshot::codeOf(uint64_t checksum) const {
  // The overrides are the newer, so they answer first; the table's row may still carry the old
  // code.
  if (const std::optional<char> code = overrides.codeOf(checksum)) return code;
  return keys.codeOf(checksum);
}

bool OVPackageStoreSnapshot::holdsText(uint64_t checksum) const {
  // Until takeTexts() has run, only the texts added since the file was written are found here, so
  // false does not yet mean that the records lack the text.
  return addedTexts.codeOf(checksum).has_value() || texts.codeOf(checksum).has_value();
}
