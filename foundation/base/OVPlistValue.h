#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

class OVPlistValue;

using OVPlistData = std::vector<uint8_t>;
// A point in time with the precision of a double: seconds since 1 January 1970 UTC.
using OVPlistDate = std::chrono::sys_time<std::chrono::duration<double>>;
using OVPlistArray = std::vector<OVPlistValue>;

// A property-list dictionary. Keys keep the order in which they were first set, which is the
// order of the file they were read from. Finding and setting a key take constant time on
// average, so that a dictionary of many keys is read in time linear in its size.
class OVPlistDictionary {
 public:
  using Entry = std::pair<std::string, OVPlistValue>;

  OVPlistDictionary() = default;
  OVPlistDictionary(std::initializer_list<Entry> entries);

  // The value under `key`, or null.
  const OVPlistValue* find(std::string_view key) const;
  // Replaces the value under `key`, or appends the key when it is new.
  void set(std::string key, OVPlistValue value);
  void remove(std::string_view key);

  // Defined below OVPlistValue, which they need complete.
  size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;

  // Same keys with equal values, in any order.
  bool operator==(const OVPlistDictionary& other) const;

 private:
  // The position of `key` in entries_, or entries_.size() when it is not there.
  size_t positionOf(std::string_view key) const;
  void index(size_t position);
  void reindex();

  std::vector<Entry> entries_;
  // Positions in entries_ by the hash of their key, kept only once the dictionary is large
  // enough for scanning to cost more than hashing. Positions rather than keys keep a copy of
  // the dictionary cheap and valid.
  std::unordered_multimap<size_t, size_t> positions_;
};

// One value of a property list. Integers and booleans are kept apart, as the file formats do.
class OVPlistValue {
 public:
  enum class Kind { Boolean, Integer, Real, String, Data, Date, Array, Dictionary };

  OVPlistValue(bool value) : storage_(value) {}
  OVPlistValue(int value) : storage_(int64_t{value}) {}
  OVPlistValue(long value) : storage_(int64_t{value}) {}
  OVPlistValue(long long value) : storage_(int64_t{value}) {}
  OVPlistValue(double value) : storage_(value) {}
  OVPlistValue(const char* value) : storage_(std::string(value)) {}
  OVPlistValue(std::string value) : storage_(std::move(value)) {}
  OVPlistValue(OVPlistData value) : storage_(std::move(value)) {}
  OVPlistValue(OVPlistDate value) : storage_(value) {}
  OVPlistValue(OVPlistArray value) : storage_(std::move(value)) {}
  OVPlistValue(OVPlistDictionary value) : storage_(std::move(value)) {}

  Kind kind() const { return static_cast<Kind>(storage_.index()); }

  // The value when it has that kind, or null.
  const bool* boolean() const { return std::get_if<bool>(&storage_); }
  const int64_t* integer() const { return std::get_if<int64_t>(&storage_); }
  const double* real() const { return std::get_if<double>(&storage_); }
  const std::string* string() const { return std::get_if<std::string>(&storage_); }
  const OVPlistData* data() const { return std::get_if<OVPlistData>(&storage_); }
  const OVPlistDate* date() const { return std::get_if<OVPlistDate>(&storage_); }
  const OVPlistArray* array() const { return std::get_if<OVPlistArray>(&storage_); }
  const OVPlistDictionary* dictionary() const { return std::get_if<OVPlistDictionary>(&storage_); }
  // For taking the dictionary out of a value no longer needed.
  OVPlistDictionary* dictionary() { return std::get_if<OVPlistDictionary>(&storage_); }

  // Booleans, integers and reals are all numbers, as a property list's readers treat them.
  bool isNumber() const;
  // The number as a double; 0 for other kinds.
  double numberValue() const;

  bool operator==(const OVPlistValue& other) const { return storage_ == other.storage_; }

 private:
  std::variant<bool, int64_t, double, std::string, OVPlistData, OVPlistDate, OVPlistArray,
               OVPlistDictionary>
      storage_;
};

inline size_t OVPlistDictionary::size() const { return entries_.size(); }
inline bool OVPlistDictionary::empty() const { return entries_.empty(); }

// "string", "integer", ... as the XML format names each kind; for messages.
const char* ovu_plistKindName(OVPlistValue::Kind kind);
