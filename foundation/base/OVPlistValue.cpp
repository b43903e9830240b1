#include "foundation/base/OVPlistValue.h"

#include <algorithm>

OVPlistDictionary::OVPlistDictionary(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) set(entry.first, entry.second);
}

const OVPlistValue* OVPlistDictionary::find(std::string_view key) const {
  for (const Entry& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

void OVPlistDictionary::set(std::string key, OVPlistValue value) {
  for (Entry& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

void OVPlistDictionary::remove(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.first == key; });
}

std::vector<OVPlistDictionary::Entry>::const_iterator OVPlistDictionary::begin() const {
  return entries_.begin();
}

std::vector<OVPlistDictionary::Entry>::const_iterator OVPlistDictionary::end() const {
  return entries_.end();
}

bool OVPlistDictionary::operator==(const OVPlistDictionary& other) const {
  if (size() != other.size()) return false;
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
