/*
 * Builds, stores, reads and checks signed command dictionaries, and converts their payloads
 * between bytes and typed lists. On the way out a list is serialized, signed together with its
 * type number and placed in an immutable wrapper; on the way in, bytes become an unchecked
 * wrapper, and the getters that take settings recheck the signature before returning a value. The
 * methods named "Safe" guard only against missing or mistyped values, not against a bad signature.
 * Extending an install list never changes the existing object: the list is copied, lengthened and
 * signed again as a whole. The key is read again for each signature made or checked through
 * settings.
 */
#include "foundation/runner/OVWrappedCommand.h"

#include <cmath>

#include "foundation/base/OVHex.h"
#include "foundation/crypto/OVCommandSigningKey.h"
#include "foundation/crypto/OVDigest.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVBinaryPropertyList.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

constexpr const char* kTypeKey = "type";
constexpr const char* kDataKey = "data";
// Used at two levels: in the wrapper it holds the HMAC of the command, and in an install item it
// holds the hash of that one package.
constexpr const char* kSignatureKey = "SHA256";
// Also used at two levels: the overall outcome in the wrapper and the outcome of one package in a
// result list.
constexpr const char* kResultKey = "result";

constexpr const char* kPathKey = "path";
constexpr const char* kBundleIDKey = "bid";
// Inventory entries spell this key differently from the "bid" of the install lists. Since stringIn
// turns a missing key into an empty string, mixing up the two would lose the identifiers without
// an error.
constexpr const char* kInventoryBundleIDKey = "bundleid";
constexpr const char* kInventoryVersionKey = "version";
constexpr const char* kInventoryNameKey = "name";

// A view and not a copy: the text must outlive the span. Callers here pass a constant or a local
// string that lives until the call returns.
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string_view textOf(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An absent key and a value that is not a string both give an empty string, so callers cannot tell
// these cases from a string stored empty.
std::string stringIn(const OVPlistDictionary& dictionary, std::string_view key) {
  const OVPlistValue* value = dictionary.find(key);
  return value && value->string() ? *value->string() : std::string();
}

// The elements of a payload list that are dictionaries. Nothing when the payload is not a
// property list holding a non-empty array.
std::optional<std::vector<OVPlistDictionary>> listFromData(std::span<const uint8_t> data,
                                                           OVError* error) {
  std::optional<OVPlistValue> list = ovu_propertyListFromData(textOf(data), error);
  if (!list) return std::nullopt;
  const OVPlistArray* array = list->array();
  // An empty array is refused just like a payload that is no array, with the same error code.
  if (array == nullptr || array->empty()) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorWrongType,
                 "The payload is not a list with at least one element");
    return std::nullopt;
  }
  std::vector<OVPlistDictionary> elements;
  // Elements of other kinds are dropped without an error: an array of one string and one
  // dictionary gives one element, and an array of strings alone gives an empty vector, not
  // nothing.
  for (const OVPlistValue& element : *array) {
    if (const OVPlistDictionary* dictionary = element.dictionary()) {
      elements.push_back(*dictionary);
    }
  }
  return elements;
}

std::optional<std::string> binaryList(OVPlistArray list) {
  return ovu_propertyListBinaryData(OVPlistValue(std::move(list)));
}

// The current list of an existing install command or answer, taken without checking its
// signature: Beaconer (or the runner) extends a list that it made itself.
std::optional<OVPlistArray> existingList(const OVWrappedCommandPtr& existing, OVError* error) {
  // No existing command means a fresh list to append to. This is the one way to get an empty list
  // from here; an existing command whose list is empty is an error.
  if (!existing) return OVPlistArray();
  const std::vector<uint8_t>* data = existing->getSafeDataForKey(kDataKey);
  if (data == nullptr) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnreadable,
                 "The existing command has no payload");
    return std::nullopt;
  }
  std::optional<OVPlistValue> list = ovu_propertyListFromData(textOf(*data), error);
  if (!list) return std::nullopt;
  if (list->array() == nullptr || list->array()->empty()) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorWrongType,
                 "The existing payload is not a list with at least one element");
    return std::nullopt;
  }
  // Returns a copy of the array with its elements untouched, so entries that are not dictionaries
  // are carried along here, unlike in listFromData.
  return *list->array();
}

// Shared path of the three typed list getters: check the signature, parse the payload with the
// given function, and report either failure in the same way. The parser sees only a payload that
// passed the check.
template <class Item>
std::optional<std::vector<Item>> checkedList(
    const OVWrappedCommand& command, const OVSettings& settings, OVError* error,
    std::optional<std::vector<Item>> (*parse)(std::span<const uint8_t>, OVError*),
    OVLogFormat<OVError> failureFormat) {
  // Failures are collected locally so that they can be logged even when the caller passes a null
  // error. The caller's error is written only on failure and keeps its old content on success.
  OVError failure;
  std::optional<std::vector<Item>> items;
  if (std::optional<std::vector<uint8_t>> data = command.getCommandData(settings)) {
    items = parse(*data, &failure);
  } else {
    ovu_setError(&failure, kOVPropertyListErrorDomain, kOVPropertyListErrorUnreadable,
                 "The command has no payload that passes its signature check");
  }
  if (!items) {
    OVLog::log(OVLogLevelError, failureFormat, failure);
    if (error != nullptr) *error = failure;
  }
  return items;
}

}  // namespace

OVWrappedCommandPtr OVWrappedCommand::wrappedCommand(uint64_t type, std::span<const uint8_t> data,
                                                     const OVSettings& settings) {
  std::optional<std::vector<uint8_t>> key = getSigningKey(settings);
  if (!key) return nullptr;
  // Fails on an empty payload, so every wrapper built here has a payload of at least one byte.
  std::optional<std::vector<uint8_t>> signature = computeSignatureForCommand(type, data, *key);
  if (!signature) return nullptr;
  // The type is stored as a signed integer. A number above the signed 64-bit range is stored as
  // negative, and getSafeCommandType casts it back to the same unsigned value.
  return std::make_shared<const OVWrappedCommand>(OVPlistDictionary{
      {kTypeKey, OVPlistValue(static_cast<long long>(type))},
      {kDataKey, OVPlistValue(OVPlistData(data.begin(), data.end()))},
      {kSignatureKey, OVPlistValue(std::move(*signature))},
  });
}

OVWrappedCommandPtr OVWrappedCommand::wrappedCommandInventory(const OVSettings& settings) {
  return wrappedCommand(OVWrappedCommandTypeInventory, bytesOf(kOVInventoryCommandPayload),
                        settings);
}

OVWrappedCommandPtr OVWrappedCommand::updateWrappedInstallCommand(
    const OVWrappedCommandPtr& existing, const std::string& path, const std::string& bundleID,
    std::span<const uint8_t> hash, const OVSettings& settings) {
  OVError error;
  std::optional<OVPlistArray> list = existingList(existing, &error);
  if (!list) {
    OVLog::log(OVLogLevelError, "Error deserializing install command: %@", error);
    return nullptr;
  }
  // The hash is stored as the caller gave it; nothing here opens the file at the path or compares
  // the two. A repeated path or bundle identifier is appended as another item, not merged.
  list->push_back(OVPlistDictionary{
      {kPathKey, OVPlistValue(path)},
      {kSignatureKey, OVPlistValue(OVPlistData(hash.begin(), hash.end()))},
      {kBundleIDKey, OVPlistValue(bundleID)},
  });
  OVLog::log(OVLogLevelDetail, "SHA256: %@", ovu_hexString(textOf(hash)));
  std::optional<std::string> data = ovu_propertyListBinaryData(OVPlistValue(*list), &error);
  if (!data) {
    OVLog::log(OVLogLevelError, "Error serializing install command: %@", error);
    return nullptr;
  }
  // The span points into the local data string, which stays alive during the call while
  // wrappedCommand copies the bytes into the new wrapper.
  return wrappedCommand(OVWrappedCommandTypeInstall, bytesOf(*data), settings);
}

OVWrappedCommandPtr OVWrappedCommand::wrappedResult(uint64_t type, std::span<const uint8_t> data,
                                                    bool result, const OVSettings& settings) {
  OVWrappedCommandPtr command = wrappedCommand(type, data, settings);
  if (!command) return nullptr;
  // The signed command is shared as const, so its dictionary is copied, given the outcome and put
  // into a second object.
  OVPlistDictionary wrapper = command->wrapper();
  wrapper.set(kResultKey, OVPlistValue(result));
  return std::make_shared<const OVWrappedCommand>(std::move(wrapper));
}

OVWrappedCommandPtr OVWrappedCommand::updateWrappedInstallResults(
    const OVWrappedCommandPtr& existing, bool result, const std::string& bundleID,
    const OVSettings& settings) {
  OVError error;
  std::optional<OVPlistArray> list = existingList(existing, &error);
  if (!list) {
    OVLog::log(OVLogLevelError, "Error deserializing install result: %@", error);
    return nullptr;
  }
  // Each call adds one entry at the end, so the list keeps the order in which outcomes were
  // reported, while the overall value is worked out separately below.
  list->push_back(OVPlistDictionary{
      {kResultKey, OVPlistValue(result)},
      {kBundleIDKey, OVPlistValue(bundleID)},
  });
  std::optional<std::string> data = ovu_propertyListBinaryData(OVPlistValue(*list), &error);
  if (!data) {
    OVLog::log(OVLogLevelError, "Error serializing install command: %@", error);
    return nullptr;
  }
  // One failure keeps the overall outcome false for all later calls: package outcomes true, false,
  // true give overall values true, false, false. An existing answer without a numeric "result"
  // counts as failed. The separate outcomes stay readable in the list.
  bool overall = result && (!existing || existing->getSafeCommandResult());
  return wrappedResult(OVWrappedCommandTypeInstall, bytesOf(*data), overall, settings);
}

OVWrappedCommandPtr OVWrappedCommand::wrappedCommandWithPlist(const OVPlistDictionary& plist) {
  // "data" is not required here. A dictionary without it becomes an object, but validateSignature
  // then returns false for it.
  if (plist.find(kTypeKey) == nullptr || plist.find(kSignatureKey) == nullptr) return nullptr;
  return std::make_shared<const OVWrappedCommand>(plist);
}

OVWrappedCommandPtr OVWrappedCommand::wrappedCommandWithPlistData(std::string_view bytes) {
  std::optional<OVPlistValue> plist = ovu_propertyListFromData(bytes);
  // The top of a property list may also be an array or a single value; those give null just as
  // unreadable bytes do.
  if (!plist || plist->dictionary() == nullptr) return nullptr;
  return wrappedCommandWithPlist(*plist->dictionary());
}

OVWrappedCommandPtr OVWrappedCommand::wrappedCommandWithPlistFile(
    const std::filesystem::path& file) {
  OVError error;
  std::optional<std::string> bytes = ovu_readFile(file, kOVMaxPropertyListFileSize, &error);
  if (!bytes) {
    OVLog::log(OVLogLevelError, "ERROR: reading file %@:%@", file, error.description);
    return nullptr;
  }
  // Only a failed read is logged. Bytes that were read but do not form a wrapped command give null
  // without a message from this class.
  return wrappedCommandWithPlistData(*bytes);
}

std::optional<std::string> OVWrappedCommand::plistData() const {
  OVError error;
  std::optional<std::string> data = ovu_propertyListBinaryData(OVPlistValue(wrapper_), &error);
  if (!data) OVLog::log(OVLogLevelError, "%@", error);
  return data;
}

bool OVWrappedCommand::saveWithPath(const std::filesystem::path& file, OVError* error) const {
  std::optional<std::string> data = plistData();
  // plistData has already logged the precise reason; the caller receives only this general error.
  if (!data) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnwritable,
                 "The wrapped command cannot be written");
    return false;
  }
  return ovu_writeFileAtomically(file, *data, kOVPrivateFileMode, error);
}

const std::vector<uint8_t>* OVWrappedCommand::getSafeDataForKey(std::string_view key) const {
  const OVPlistValue* value = wrapper_.find(key);
  return value ? value->data() : nullptr;
}

// Accepts several kinds of number, because a property list can hold the type as an integer, a
// boolean or a real. Since 0 is none of the three defined types, it serves as the answer for a
// missing or unusable value.
uint64_t OVWrappedCommand::getSafeCommandType() const {
  const OVPlistValue* value = wrapper_.find(kTypeKey);
  if (value == nullptr) return 0;
  // A negative integer wraps to a large unsigned number, for example -1 to 18446744073709551615,
  // which reverses the signed cast made in wrappedCommand.
  if (const int64_t* integer = value->integer()) return static_cast<uint64_t>(*integer);
  if (const bool* boolean = value->boolean()) return *boolean ? 1 : 0;
  if (const double* real = value->real()) {
    // Only what an unsigned 64-bit number can hold; anything else is no type.
    if (std::isfinite(*real) && *real >= 0 && *real < 18446744073709551616.0) {
      return static_cast<uint64_t>(*real);
    }
  }
  return 0;
}

bool OVWrappedCommand::getSafeCommandResult() const {
  const OVPlistValue* value = wrapper_.find(kResultKey);
  // Any nonzero number counts as true. The kind is tested first, so a string such as "1" gives
  // false.
  return value != nullptr && value->isNumber() && value->numberValue() != 0;
}

bool OVWrappedCommand::validateSignature(std::span<const uint8_t> key) const {
  const std::vector<uint8_t>* stored = getSafeDataForKey(kSignatureKey);
  const std::vector<uint8_t>* data = getSafeDataForKey(kDataKey);
  // Both entries must be bytes; a hexadecimal string under "SHA256" is not converted and fails
  // here.
  if (stored == nullptr || data == nullptr) return false;
  // The type takes part in the signature, so changing it from 2 to 3 while keeping the payload
  // makes the check fail. It is read through getSafeCommandType, so a missing type is computed as
  // 0.
  std::optional<std::vector<uint8_t>> expected =
      computeSignatureForCommand(getSafeCommandType(), *data, key);
  // An empty payload or key gives no expected value, which must be ruled out before it is
  // dereferenced.
  return expected && ovu_constantTimeEquals(*expected, *stored);
}

bool OVWrappedCommand::validateSignature(const OVSettings& settings) const {
  std::optional<std::vector<uint8_t>> key = getSigningKey(settings);
  // Returns without a message of its own because getSigningKey has logged the failure. The message
  // below is therefore about the content, not about an unreadable key.
  if (!key) return false;
  if (validateSignature(*key)) return true;
  OVLog::log(OVLogLevelError,
             "A wrapped command of type %@ fails its signature check; its content is not used",
             getSafeCommandType());
  return false;
}

std::optional<std::vector<uint8_t>> OVWrappedCommand::getCommandData(
    const OVSettings& settings) const {
  if (!validateSignature(settings)) return std::nullopt;
  // The pointer cannot be null here: validateSignature returns true only when "data" holds bytes,
  // and the wrapper does not change in between. The result is a copy, independent of this object.
  return *getSafeDataForKey(kDataKey);
}

uint64_t OVWrappedCommand::getCommandType(const OVSettings& settings) const {
  // Here 0 stands for a failed check as well as for a missing type. Each checked getter verifies
  // again, so asking for type and data reads the key twice.
  return validateSignature(settings) ? getSafeCommandType() : 0;
}

bool OVWrappedCommand::getCommandResult(const OVSettings& settings) const {
  // False can mean a reported failure, a missing value or a failed check. A caller that must tell
  // them apart has to call validateSignature itself.
  return validateSignature(settings) && getSafeCommandResult();
}

std::optional<std::vector<OVWrappedCommandInstallItem>> OVWrappedCommand::getAllInstallItems(
    const OVSettings& settings, OVError* error) const {
  // The parser's signature fixes the item type of the template, so the function passed decides
  // which list comes back. The same holds for the two getters below.
  return checkedList(*this, settings, error, &installItemsFromData,
                     "Error deserializing install command: %@");
}

std::optional<std::vector<OVWrappedResultInstallItem>> OVWrappedCommand::getAllInstallItemsResults(
    const OVSettings& settings, OVError* error) const {
  return checkedList(*this, settings, error, &installResultsFromData,
                     "Error deserializing install result: %@");
}

std::optional<std::vector<OVWrappedInventoryItem>> OVWrappedCommand::getAllInventoryItems(
    const OVSettings& settings, OVError* error) const {
  return checkedList(*this, settings, error, &inventoryItemsFromData,
                     "Error deserializing inventory: %@");
}

std::optional<std::vector<OVWrappedCommandInstallItem>> OVWrappedCommand::installItemsFromData(
    std::span<const uint8_t> data, OVError* error) {
  std::optional<std::vector<OVPlistDictionary>> elements = listFromData(data, error);
  if (!elements) return std::nullopt;
  std::vector<OVWrappedCommandInstallItem> items;
  for (const OVPlistDictionary& element : *elements) {
    // The values follow the order in which the struct declares its members: path, bundle
    // identifier, hash. Two of them are strings, so swapping those would still compile.
    OVWrappedCommandInstallItem item{
        stringIn(element, kPathKey), stringIn(element, kBundleIDKey), {}};
    const OVPlistValue* hash = element.find(kSignatureKey);
    // An item without a hash in bytes is kept with an empty ovpFileHash instead of being dropped,
    // so users of the list must expect an empty hash.
    if (hash && hash->data()) item.ovpFileHash = *hash->data();
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<std::vector<OVWrappedResultInstallItem>> OVWrappedCommand::installResultsFromData(
    std::span<const uint8_t> data, OVError* error) {
  std::optional<std::vector<OVPlistDictionary>> elements = listFromData(data, error);
  if (!elements) return std::nullopt;
  std::vector<OVWrappedResultInstallItem> items;
  for (const OVPlistDictionary& element : *elements) {
    // A missing or non-numeric outcome is read as false, so an incomplete entry counts as a
    // package that was not installed.
    const OVPlistValue* result = element.find(kResultKey);
    items.push_back({stringIn(element, kBundleIDKey),
                     result != nullptr && result->isNumber() && result->numberValue() != 0});
  }
  return items;
}

std::optional<std::vector<OVWrappedInventoryItem>> OVWrappedCommand::inventoryItemsFromData(
    std::span<const uint8_t> data, OVError* error) {
  std::optional<std::vector<OVPlistDictionary>> elements = listFromData(data, error);
  if (!elements) return std::nullopt;
  std::vector<OVWrappedInventoryItem> items;
  for (const OVPlistDictionary& element : *elements) {
    // All three members are strings, so their order must match the struct: bundle identifier,
    // version, name. A missing one becomes empty and the entry stays in the list.
    items.push_back({stringIn(element, kInventoryBundleIDKey),
                     stringIn(element, kInventoryVersionKey),
                     stringIn(element, kInventoryNameKey)});
  }
  return items;
}

std::optional<std::string> OVWrappedCommand::dataForInventoryItems(
    const std::vector<OVWrappedInventoryItem>& items) {
  // With no items this produces an empty array, which inventoryItemsFromData refuses. An empty
  // inventory therefore does not survive the round trip as an empty list.
  OVPlistArray list;
  for (const OVWrappedInventoryItem& item : items) {
    list.push_back(OVPlistDictionary{{kInventoryBundleIDKey, OVPlistValue(item.bundleID)},
                                     {kInventoryVersionKey, OVPlistValue(item.version)},
                                     {kInventoryNameKey, OVPlistValue(item.name)}});
  }
  return binaryList(std::move(list));
}

std::optional<std::vector<uint8_t>> OVWrappedCommand::computeSignatureForCommand(
    uint64_t type, std::span<const uint8_t> data, std::span<const uint8_t> key) {
  // Tested on the payload alone, because the message built below is never empty once the 8 type
  // bytes are added.
  if (data.empty() || key.empty()) return std::nullopt;
  std::vector<uint8_t> message(data.begin(), data.end());
  // Shifting yields the lowest byte first on any host byte order. Type 2 appends 02 and seven zero
  // bytes, so the 9-byte payload "inventory" gives a 17-byte message; a type of 258 would append
  // 02 01 and six zero bytes. Both signing and checking run through this loop, so changing the
  // order or width would invalidate files already written.
  for (int byte = 0; byte < 8; ++byte) message.push_back(static_cast<uint8_t>(type >> (8 * byte)));
  return ovu_hmacSHA256(key, message);
}

// A plain digest without a key, unlike computeSignatureForCommand, so it shows what a file
// contains but not who vouched for it.
std::optional<std::vector<uint8_t>> OVWrappedCommand::computeSignatureOfFileAtPath(
    const std::filesystem::path& file) {
  OVError error;
  std::optional<std::vector<uint8_t>> digest = ovu_sha256OfFile(file, &error);
  if (!digest) {
    // A file that cannot be opened is logged only at level Info, while a failure after that is
    // logged as an error. The caller gets nothing in both cases and cannot tell them apart.
    if (error.code == kOVCryptoErrorFileUnopenable) {
      OVLog::log(OVLogLevelInfo, "Unable to open file!");
    } else {
      OVLog::log(OVLogLevelError, "File read error!");
    }
  }
  return digest;
}

// Nothing is cached, so a replaced key takes effect on the next call, and wrappers signed under
// the old key then fail their check. Callers rely on the message logged here and add none for a
// missing key.
std::optional<std::vector<uint8_t>> OVWrappedCommand::getSigningKey(const OVSettings& settings) {
  OVError error;
  std::optional<std::vector<uint8_t>> key = ovu_readCommandSigningKey(settings, &error);
  if (!key) OVLog::log(OVLogLevelError, "Could not read the command signing key: %@", error);
  return key;
}
