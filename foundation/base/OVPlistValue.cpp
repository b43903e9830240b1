/*
 * Keeps a dictionary's entries in a vector, in insertion order, and beside it a hash index of
 * their positions once there are 16. Finding, setting and comparing all go through positionOf,
 * which scans the entries while the index is empty. Setting a new key extends the index, and a
 * removal rebuilds it.
 */
#include "foundation/base/OVPlistValue.h"

#include <algorithm>
#include <functional>

namespace {

// Below this many keys a scan of the entries is cheaper than hashing and keeping an index.
constexpr size_t kSmallestIndexedDictionary = 16;

size_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

// A key given twice keeps its first place and takes its last value: a=1, b=2, a=3 becomes a=3,
// b=2.
OVPlistDictionary::OVPlistDictionary(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) set(entry.first, entry.second);
}

size_t OVPlistDictionary::positionOf(std::string_view key) const {
  if (positions_.empty()) {
    for (size_t position = 0; position < entries_.size(); ++position) {
      if (entries_[position].first == key) return position;
    }
    return entries_.size();
  }
  auto [first, last] = positions_.equal_range(hashOf(key));
  for (auto it = first; it != last; ++it) {
    // The index holds hashes, not keys, and two keys may share a hash, so the key itself decides.
    if (entries_[it->second].first == key) return it->second;
  }
  return entries_.size();
}

void OVPlistDictionary::index(size_t position) {
  positions_.emplace(hashOf(entries_[position].first), position);
}

void OVPlistDictionary::reindex() {
  positions_.clear();
  // The index stays empty here, which tells positionOf to scan; a removal that leaves 15 entries
  // ends up here.
  if (entries_.size() < kSmallestIndexedDictionary) return;
  positions_.reserve(entries_.size());
  for (size_t position = 0; position < entries_.size(); ++position) index(position);
}

const OVPlistValue* OVPlistDictionary::find(std::string_view key) const {
  const size_t position = positionOf(key);
  return position < entries_.size() ? &entries_[position].second : nullptr;
}

void OVPlistDictionary::set(std::string key, OVPlistValue value) {
  if (const size_t position = positionOf(key); position < entries_.size()) {
    // The entry stays where it is, so the index needs no change.
    entries_[position].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  // The 16th entry has the whole index built at once; each later one adds only its own position.
  if (!positions_.empty()) {
    index(entries_.size() - 1);
  } else if (entries_.size() == kSmallestIndexedDictionary) {
    reindex();
  }
}

void OVPlistDictionary::remove(std::string_view key) {
  const size_t before = entries_.size();
  std::erase_if(entries_, [&](const Entry& entry) { return entry.first == key; });
  // Erasing moves the later entries down, so their indexed positions would be wrong.
  if (entries_.size() != before) reindex();
}

std::vector<OVPlistDictionary::Entry>::const_iterator OVPlistDictionary::begin() const {
  return entries_.begin();
}

std::vector<OVPlistDictionary::Entry>::const_iterator OVPlistDictionary::end() const {
  return entries_.end();
}

bool OVPlistDictionary::operator==(const OVPlistDictionary& other) const {
  if (size() != other.size()) return false;
  // Keys are unique on both sides, so with equal sizes finding each of ours in the other is
  // enough.
  return std::all_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    const OVPlistValue* theirs = other.find(entry.first);
    return theirs != nullptr && *theirs == entry.second;
  });
}

bool OVPlistValue::isNumber() const {
  return boolean() != nullptr || integer() != nullptr || real() != nullptr;
}

double OVPlistValue::numberValue() const {
  if (const bool* b = boolean()) return *b ? 1.0 : 0.0;
  // Integers beyond 2^53 in magnitude may be rounded here.
  if (const int64_t* i = integer()) return static_cast<double>(*i);
  if (const double* r = real()) return *r;
  return 0.0;
}

const char* ovu_plistKindName(OVPlistValue::Kind kind) {
  switch (kind) {
    case OVPlistValue::Kind::Boolean:
      return "boolean";
    case OVPlistValue::Kind::Integer:
      return "integer";
    case OVPlistValue::Kind::Real:
      return "real";
    case OVPlistValue::Kind::String:
      return "string";
    case OVPlistValue::Kind::Data:
      return "data";
    case OVPlistValue::Kind::Date:
      return "date";
    case OVPlistValue::Kind::Array:
      return "array";
    case OVPlistValue::Kind::Dictionary:
      return "dictionary";
  }
  return "unknown";
}
