#pragma once

#include <cassert>
#include <cmath>
#include <concepts>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVURL.h"
#include "foundation/platform/OVFileSystem.h"

// Small records stored as property lists whose keys are the names of the record's properties.
// One rule, written once here, turns any record into a dictionary and back. Two naming
// conventions carry values a property list cannot hold: a property whose name ends in "URL"
// holds a URL (stored as its text), one whose name ends in "At" a point in time (stored as
// seconds since 1970). Absent values are left out of the dictionary.
//
// A record class derives from OVPlistRecord<Itself>, is default-constructible (the defaults
// its constructor sets survive every key a file lacks) and lists the properties to persist in
// declaredProperties(); members it does not list (locks, callbacks) never reach the file.

class OVPlistRecordBase;

// How one declared property crosses to and from its property-list value.
struct OVRecordProperty {
  std::string name;
  // The stored value, or nothing when the property is absent.
  std::function<std::optional<OVPlistValue>(const OVPlistRecordBase&)> save;
  // Assigns a value read from a file; false with a reason when the value does not fit.
  std::function<bool(OVPlistRecordBase&, const OVPlistValue&, std::string& reason)> load;
};

enum class OVRecordValueKind { Plain, URL, Date };

// How one C++ type of property is stored: save() gives the stored value (nothing leaves the key
// out), load() the property value of a stored one, or nothing with a reason when it does not
// fit. Numbers from a file fit any number property and take the property's width; every other
// value must have its property's kind.
template <class T>
struct OVRecordValueCoder;

template <>
struct OVRecordValueCoder<std::string> {
  static constexpr OVRecordValueKind kind = OVRecordValueKind::Plain;
  static std::optional<OVPlistValue> save(const std::string& value) { return value; }
  static std::optional<std::string> load(const OVPlistValue& stored, std::string& reason);
};

template <>
struct OVRecordValueCoder<bool> {
  static constexpr OVRecordValueKind kind = OVRecordValueKind::Plain;
  static std::optional<OVPlistValue> save(bool value) { return value; }
  static std::optional<bool> load(const OVPlistValue& stored, std::string& reason);
};

// A number read from a file as a 64-bit integer: integers as they are, booleans as 0 or 1,
// reals truncated; reals that are not finite or lie outside the 64-bit range do not fit.
std::optional<int64_t> ovu_recordIntegerFromValue(const OVPlistValue& stored, std::string& reason);
std::optional<double> ovu_recordRealFromValue(const OVPlistValue& stored, std::string& reason);
std::string ovu_recordKindMismatch(OVPlistValue::Kind expected, const OVPlistValue& stored);

template <std::integral T>
requires(!std::same_as<T, bool>) struct OVRecordValueCoder<T> {
  static constexpr OVRecordValueKind kind = OVRecordValueKind::Plain;
  static std::optional<OVPlistValue> save(T value) {
    // Built in place: g++ 12 with the sanitizers warns, wrongly, that the moved temporary
    // may be uninitialised.
    return std::optional<OVPlistValue>(std::in_place, static_cast<long long>(value));
  }
  static std::optional<T> load(const OVPlistValue& stored, std::string& reason) {
    std::optional<int64_t> wide = ovu_recordIntegerFromValue(stored, reason);
    if (!wide) return std::nullopt;
    return static_cast<T>(*wide);
  }
};

template <std::floating_point T>
struct OVRecordValueCoder<T> {
  static constexpr OVRecordValueKind kind = OVRecordValueKind::Plain;
  static std::optional<OVPlistValue> save(T value) { return static_cast<double>(value); }
  static std::optional<T> load(const OVPlistValue& stored, std::string& reason) {
    std::optional<double> wide = ovu_recordRealFromValue(stored, reason);
    if (!wide) return std::nullopt;
    return static_cast<T>(*wide);
  }
};

// Data, arrays and dictionaries are stored as they are and must come back as the same kind.
template <class T>
requires(std::same_as<T, OVPlistData> || std::same_as<T, OVPlistArray> ||
         std::same_as<T, OVPlistDictionary>) struct OVRecordValueCoder<T> {
  static constexpr OVRecordValueKind kind = OVRecordValueKind::Plain;
  // Made in place: moving a whole value into the optional leads g++ 12 to warn, wrongly, that
  // the dictionary alternative's index may be used uninitialized.
  static std::optional<OVPlistValue> save(const T& value) {
    return std::optional<OVPlistValue>(std::in_place, value);
  }
  static std::optional<T> load(const OVPlistValue& stored, std::string& reason) {
    const T* held = nullptr;
    if constexpr (std::same_as<T, OVPlistData>) {
      held = stored.data();
    } else if constexpr (std::same_as<T, OVPlistArray>) {
      held = stored.array();
    } else {
      held = stored.dictionary();
    }
    if (held == nullptr) {
      reason = ovu_recordKindMismatch(OVPlistValue(T{}).kind(), stored);
      return std::nullopt;
    }
    return *held;
  }
};

template <>
struct OVRecordValueCoder<OVURL> {
  static constexpr OVRecordValueKind kind = OVRecordValueKind::URL;
  static std::optional<OVPlistValue> save(const OVURL& value) { return value.absoluteString(); }
  static std::optional<OVURL> load(const OVPlistValue& stored, std::string& reason);
};

template <>
struct OVRecordValueCoder<OVPlistDate> {
  static constexpr OVRecordValueKind kind = OVRecordValueKind::Date;
  static std::optional<OVPlistValue> save(const OVPlistDate& value) {
    return value.time_since_epoch().count();
  }
  static std::optional<OVPlistDate> load(const OVPlistValue& stored, std::string& reason);
};

// An optional property is absent while it holds nothing.
template <class T>
struct OVRecordValueCoder<std::optional<T>> {
  static constexpr OVRecordValueKind kind = OVRecordValueCoder<T>::kind;
  static std::optional<OVPlistValue> save(const std::optional<T>& value) {
    return value ? OVRecordValueCoder<T>::save(*value) : std::nullopt;
  }
  static std::optional<std::optional<T>> load(const OVPlistValue& stored, std::string& reason) {
    std::optional<T> loaded = OVRecordValueCoder<T>::load(stored, reason);
    if (!loaded) return std::nullopt;
    return std::optional<std::optional<T>>(std::move(loaded));
  }
};

// The kind that a property's name asks for: "URL" is tested before "At".
OVRecordValueKind ovu_recordKindForName(std::string_view name);

// Declares the property `name` stored in `member` of Record.
template <class Record, class T>
OVRecordProperty ovRecordProperty(std::string name, T Record::*member) {
  using Coder = OVRecordValueCoder<T>;
  // A property named "...URL" must hold a URL and one named "...At" a date, and no other may.
  assert(ovu_recordKindForName(name) == Coder::kind);
  return OVRecordProperty{
      std::move(name),
      [member](const OVPlistRecordBase& record) {
        return Coder::save(static_cast<const Record&>(record).*member);
      },
      [member](OVPlistRecordBase& record, const OVPlistValue& stored, std::string& reason) {
        auto loaded = Coder::load(stored, reason);
        if (!loaded) return false;
        static_cast<Record&>(record).*member = std::move(*loaded);
        return true;
      }};
}

// How many of the keys a record does not declare its log line names, and how much of each.
inline constexpr size_t kOVMostUnknownKeysNamed = 8;
inline constexpr size_t kOVLongestUnknownKeyNamed = 64;

class OVPlistRecordBase {
 public:
  virtual ~OVPlistRecordBase() = default;

  // Applies every key of `dictionary` in its order. The keys the record does not declare are
  // skipped and logged in one line ("no key exist: <key>, <key> (and <n> more)", at most
  // kOVMostUnknownKeysNamed of them, each cut to kOVLongestUnknownKeyNamed bytes); a value of
  // the wrong kind is logged and skipped. The other keys are still applied.
  void setFromDictionary(const OVPlistDictionary& dictionary);

  // The record's declared properties, in declaration order, without the absent ones.
  OVPlistDictionary dictionaryWithPropertiesOfObject() const;

  // Writes dictionaryWithPropertiesOfObject() to `url` atomically as an XML property list
  // (0600). The folder must exist.
  [[nodiscard]] bool saveToURL(const std::filesystem::path& url, OVError* error = nullptr) const;
  // The same through `spare` (ovu_writeFileThroughSpare), for a record written at every launch.
  [[nodiscard]] bool saveToURL(const std::filesystem::path& url, const std::filesystem::path& spare,
                               OVError* error = nullptr) const;
  // The same, its folder flushed as `folderFlush` says.
  [[nodiscard]] bool saveToURL(const std::filesystem::path& url, const std::filesystem::path& spare,
                               OVFolderFlush folderFlush, OVError* error = nullptr) const;

 protected:
  // The properties that the record's own class declares, in declaration order.
  virtual const std::vector<OVRecordProperty>& declaredProperties() const = 0;

  // Fills the record from the property-list file at `url`; false, with the record unchanged,
  // when the file cannot be read as a dictionary.
  [[nodiscard]] bool setFromURL(const std::filesystem::path& url, OVError* error);
};

template <class Derived>
class OVPlistRecord : public OVPlistRecordBase {
 public:
  // A new record, filled from the property list at `url`; null when the file cannot be read as
  // a dictionary (missing, unreadable, damaged, or another kind at the top level). Every case
  // but a missing file is logged.
  static std::shared_ptr<Derived> initFromURL(const std::filesystem::path& url,
                                              OVError* error = nullptr) {
    auto record = std::make_shared<Derived>();
    if (!record->setFromURL(url, error)) return nullptr;
    return record;
  }

  // A new record, filled from `dictionary`.
  static std::shared_ptr<Derived> initFromDictionary(const OVPlistDictionary& dictionary) {
    auto record = std::make_shared<Derived>();
    record->setFromDictionary(dictionary);
    return record;
  }
};
