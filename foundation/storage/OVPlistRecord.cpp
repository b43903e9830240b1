/*
 * Converts records to property-list dictionaries and files and back, driven by the list of
 * properties each record class declares. Reading goes from file to dictionary, then key by key
 * into the matching property's load function, which relies on the coders here and in the header. A
 * coder only reports a misfit, by returning nothing and filling the reason; setFromDictionary logs
 * it and carries on with the next key. Saving runs the save functions over the same list and
 * passes the result to the property-list writers, so a name must stay the same for older files to
 * be read.
 */
#include "foundation/storage/OVPlistRecord.h"

#include <cerrno>

#include "foundation/base/OVEscape.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test must come first: for a shorter text the subtraction would wrap and substr would
  // throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The key cut to kOVLongestUnknownKeyNamed bytes, never inside a UTF-8 character.
std::string shortenedKey(const std::string& key) {
  if (key.size() <= kOVLongestUnknownKeyNamed) return key;
  // key[cut] is the first byte dropped; while it is a continuation byte the cut moves back to that
  // character's lead byte. With a two-byte character at bytes 63 and 64, the cut goes from 64 to
  // 63 and the whole character is left out.
  size_t cut = kOVLongestUnknownKeyNamed;
  while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
  return key.substr(0, cut) + "...";
}

}  // namespace

std::string ovu_recordKindMismatch(OVPlistValue::Kind expected, const OVPlistValue& stored) {
  return std::string("expected ") + ovu_plistKindName(expected) + ", found " +
         ovu_plistKindName(stored.kind());
}

std::optional<std::string> OVRecordValueCoder<std::string>::load(const OVPlistValue& stored,
                                                                 std::string& reason) {
  if (const std::string* text = stored.string()) return *text;
  reason = ovu_recordKindMismatch(OVPlistValue::Kind::String, stored);
  return std::nullopt;
}

std::optional<bool> OVRecordValueCoder<bool>::load(const OVPlistValue& stored,
                                                   std::string& reason) {
  // Zero reads as false and every other number as true, so 2 and -0.5 both give true.
  if (stored.isNumber()) return stored.numberValue() != 0.0;
  reason = "expected a number, found " + std::string(ovu_plistKindName(stored.kind()));
  return std::nullopt;
}

std::optional<int64_t> ovu_recordIntegerFromValue(const OVPlistValue& stored, std::string& reason) {
  if (const int64_t* integer = stored.integer()) return *integer;
  if (const bool* boolean = stored.boolean()) return *boolean ? 1 : 0;
  // Both limits are powers of two that a double holds exactly. The upper one is excluded because
  // 2^63 is one more than the largest int64_t. Within them the cast drops the fraction: -2.7
  // becomes -2.
  if (const double* real = stored.real()) {
    // Converting a real outside the 64-bit range is undefined; such a value is damage.
    if (!std::isfinite(*real) || *real < -9223372036854775808.0 || *real >= 9223372036854775808.0) {
      reason = "the number " + std::to_string(*real) + " does not fit an integer";
      return std::nullopt;
    }
    return static_cast<int64_t>(*real);
  }
  reason = "expected a number, found " + std::string(ovu_plistKindName(stored.kind()));
  return std::nullopt;
}

std::optional<double> ovu_recordRealFromValue(const OVPlistValue& stored, std::string& reason) {
  if (stored.isNumber()) return stored.numberValue();
  reason = "expected a number, found " + std::string(ovu_plistKindName(stored.kind()));
  return std::nullopt;
}

std::optional<OVURL> OVRecordValueCoder<OVURL>::load(const OVPlistValue& stored,
                                                     std::string& reason) {
  const std::string* text = stored.string();
  if (text == nullptr) {
    reason = ovu_recordKindMismatch(OVPlistValue::Kind::String, stored);
    return std::nullopt;
  }
  std::optional<OVURL> url = OVURL::URLWithString(*text);
  if (!url) reason = "\"" + *text + "\" is not a URL";
  return url;
}

std::optional<OVPlistDate> OVRecordValueCoder<OVPlistDate>::load(const OVPlistValue& stored,
                                                                 std::string& reason) {
  std::optional<double> seconds = ovu_recordRealFromValue(stored, reason);
  // The reason has already been filled by ovu_recordRealFromValue.
  if (!seconds) return std::nullopt;
  if (!std::isfinite(*seconds)) {
    reason = "the number is not a point in time";
    return std::nullopt;
  }
  return OVPlistDate(std::chrono::duration<double>(*seconds));
}

OVRecordValueKind ovu_recordKindForName(std::string_view name) {
  // The match is on case and on the very end of the name: "homeURL" is a URL, "savedAt" a date,
  // but "format" is plain. ovRecordProperty asserts that the result agrees with the member's type.
  if (endsWith(name, "URL")) return OVRecordValueKind::URL;
  if (endsWith(name, "At")) return OVRecordValueKind::Date;
  return OVRecordValueKind::Plain;
}

void OVPlistRecordBase::setFromDictionary(const OVPlistDictionary& dictionary) {
  const std::vector<OVRecordProperty>& properties = declaredProperties();
  // Named in one line: a file may hold any number of keys, and a line for each would flood
  // the log and cost more than the read.
  std::string unknownKeys;
  size_t unknownCount = 0;
  for (const auto& [key, stored] : dictionary) {
    const OVRecordProperty* property = nullptr;
    // The search runs to the end of the list, so if two properties shared a name the later one
    // would get the value.
    for (const OVRecordProperty& candidate : properties) {
      if (candidate.name == key) property = &candidate;
    }
    if (property == nullptr) {
      // The count goes on rising after the naming stops, which gives the remainder below: ten
      // unknown keys name eight and add "(and 2 more)".
      if (unknownCount++ < kOVMostUnknownKeysNamed) {
        if (!unknownKeys.empty()) unknownKeys += ", ";
        unknownKeys += shortenedKey(key);
      }
      continue;
    }
    std::string reason;
    // A failed load returns before assigning, so the member keeps the value it had.
    if (!property->load(*this, stored, reason)) {
      OVLog::log(OVLogLevelWarning, "Skipping the value of key %@: %@", key, reason);
    }
  }
  if (unknownCount == 0) return;
  if (unknownCount > kOVMostUnknownKeysNamed) {
    unknownKeys += " (and " + std::to_string(unknownCount - kOVMostUnknownKeysNamed) + " more)";
  }
  // Keys come from the file, so their line breaks are escaped to keep the message on one line.
  OVLog::log(OVLogLevelInfo, "no key exist: %@",
             ovu_escapeControlCharacters(unknownKeys, OVLineBreaks::Escape));
}

OVPlistDictionary OVPlistRecordBase::dictionaryWithPropertiesOfObject() const {
  OVPlistDictionary dictionary;
  for (const OVRecordProperty& property : declaredProperties()) {
    // An absent property writes no key, and a later read leaves missing keys alone. An optional
    // that the constructor fills therefore comes back with that default, even if it was empty when
    // saved.
    if (std::optional<OVPlistValue> value = property.save(*this)) {
      dictionary.set(property.name, std::move(*value));
    }
  }
  return dictionary;
}

bool OVPlistRecordBase::saveToURL(const std::filesystem::path& url, OVError* error) const {
  return ovu_writePropertyList(url, dictionaryWithPropertiesOfObject(), kOVPrivateFileMode, error);
}

bool OVPlistRecordBase::saveToURL(const std::filesystem::path& url,
                                  const std::filesystem::path& spare, OVError* error) const {
  return saveToURL(url, spare, OVFolderFlush::Now, error);
}

bool OVPlistRecordBase::saveToURL(const std::filesystem::path& url,
                                  const std::filesystem::path& spare, OVFolderFlush folderFlush,
                                  OVError* error) const {
  const std::optional<std::string> bytes =
      ovu_propertyListXMLData(OVPlistValue(dictionaryWithPropertiesOfObject()), error);
  // When serialising fails, the && stops before the file step, so neither `url` nor `spare` is
  // touched.
  return bytes &&
         ovu_writeFileThroughSpare(url, spare, *bytes, folderFlush, kOVPrivateFileMode, error);
}

bool OVPlistRecordBase::setFromURL(const std::filesystem::path& url, OVError* error) {
  // The error is kept locally because its cause is examined below even when the caller passes no
  // `error`. It is moved out only after the log line has used it.
  OVError readError;
  std::optional<OVPlistDictionary> dictionary = ovu_readPropertyListDictionary(url, &readError);
  if (!dictionary) {
    // A missing file is an ordinary state (not yet written); anything else is damage.
    bool missing = readError.underlying && readError.underlying->domain == kOVPOSIXErrorDomain &&
                   readError.underlying->code == ENOENT;
    if (!missing) OVLog::log(OVLogLevelWarning, "Ignoring the damaged file %@: %@", url, readError);
    if (error != nullptr) *error = std::move(readError);
    return false;
  }
  // Reached only once the whole file has been read as a dictionary, which is what leaves the
  // record unchanged on failure. Values skipped here still count as success.
  setFromDictionary(*dictionary);
  return true;
}
