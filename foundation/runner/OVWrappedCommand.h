#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVProtocolNumbers.h"
#include "foundation/base/OVSettings.h"

// The command files Beaconer hands the privileged runner, and the runner's answers: binary
// property lists holding
//   "type"    the wrapped command type (below),
//   "data"    the payload of that type,
//   "SHA256"  HMAC-SHA256 under the command signing key of the payload followed by the type as
//             8 bytes, unsigned, little-endian,
//   "result"  answers only: the runner's overall outcome.
// Either side proves it holds the key through "SHA256"; everything that hands out a file's
// content checks it first, so nothing from a file that fails the check is ever trusted.

enum OVWrappedCommandType : uint64_t {
  OVWrappedCommandTypeCertificate = 1,
  OVWrappedCommandTypeInventory = 2,
  OVWrappedCommandTypeInstall = 3,
};

// The runner's number of a wrapped type read from a file: nothing for a number no type has.
constexpr std::optional<OVWrappedCommandType> ovu_wrappedCommandType(uint64_t number) {
  const auto type = static_cast<OVWrappedCommandType>(number);
  switch (type) {
    case OVWrappedCommandTypeCertificate:
    case OVWrappedCommandTypeInventory:
    case OVWrappedCommandTypeInstall:
      return type;
  }
  return std::nullopt;
}

// The one table from the protocol's command types to the runner's: the wrapped type under which
// the runner carries a command of `type` out, nothing for a command Beaconer does not hand it.
constexpr std::optional<OVWrappedCommandType> ovu_runnerCommandType(OVCommandType type) {
  switch (type) {
    case OVCommandType::Inventory:
      return OVWrappedCommandTypeInventory;
    case OVCommandType::InstallApplication:
      return OVWrappedCommandTypeInstall;
    case OVCommandType::Idle:
    case OVCommandType::Unregister:
    case OVCommandType::PushToken:
    case OVCommandType::ApplicationStatus:
      return std::nullopt;
  }
  return std::nullopt;
}

// The payload of an inventory command: the 9 bytes of this text, no terminator.
inline constexpr std::string_view kOVInventoryCommandPayload = "inventory";

// One package of an install command: where it lies in the package cache folder, its SHA-256
// and its bundle identifier ("path", "SHA256", "bid").
struct OVWrappedCommandInstallItem {
  std::string ovpFilePath;
  std::string ovpFileBundleId;
  std::vector<uint8_t> ovpFileHash;
};

// The runner's outcome for one package of an install command ("bid", "result").
struct OVWrappedResultInstallItem {
  std::string ovpFileBundleId;
  bool result = false;
};

// One application in the runner's answer to an inventory command ("bundleid", "version",
// "name").
struct OVWrappedInventoryItem {
  std::string bundleID;
  std::string version;
  std::string name;
};

class OVWrappedCommand;
using OVWrappedCommandPtr = std::shared_ptr<const OVWrappedCommand>;

// One wrapped command or answer: its dictionary, held unchanged. Immutable; the class
// operations keep no state, and every signature made or checked reads the key afresh.
class OVWrappedCommand {
 public:
  // ---- Building (signs with the key read from settings.commandSigningKeyFile now) ----

  // {"type", "data", "SHA256"}; null when the key cannot be read or the payload is empty.
  static OVWrappedCommandPtr wrappedCommand(uint64_t type, std::span<const uint8_t> data,
                                            const OVSettings& settings);
  // Type 2 with the payload "inventory".
  static OVWrappedCommandPtr wrappedCommandInventory(const OVSettings& settings);
  // A type-3 command whose install item list is that of `existing` (taken without checking,
  // since Beaconer made it) with one item appended, or a one-item list when `existing` is
  // null. The whole list is signed again. Null, logged, when the existing list cannot be read
  // or the new one cannot be written or signed.
  static OVWrappedCommandPtr updateWrappedInstallCommand(const OVWrappedCommandPtr& existing,
                                                         const std::string& path,
                                                         const std::string& bundleID,
                                                         std::span<const uint8_t> hash,
                                                         const OVSettings& settings);
  // An answer: {"type", "data", "SHA256", "result"}; null as for wrappedCommand.
  static OVWrappedCommandPtr wrappedResult(uint64_t type, std::span<const uint8_t> data,
                                           bool result, const OVSettings& settings);
  // A type-3 answer whose install result list is that of `existing` with {"result", "bid"}
  // appended; "result" is true while every package in the list was installed.
  static OVWrappedCommandPtr updateWrappedInstallResults(const OVWrappedCommandPtr& existing,
                                                         bool result, const std::string& bundleID,
                                                         const OVSettings& settings);

  // ---- Reading (nothing is checked yet; the getters below check) ----

  // A wrapped command holding `plist` when it has "type" and "SHA256"; else null.
  static OVWrappedCommandPtr wrappedCommandWithPlist(const OVPlistDictionary& plist);
  // The bytes read as a property list (binary or XML) whose top is such a dictionary; else null.
  static OVWrappedCommandPtr wrappedCommandWithPlistData(std::string_view bytes);
  // The file read whole and given to wrappedCommandWithPlistData; an unreadable file is logged
  // ("ERROR: reading file ...") and gives null.
  static OVWrappedCommandPtr wrappedCommandWithPlistFile(const std::filesystem::path& file);

  explicit OVWrappedCommand(OVPlistDictionary wrapper) : wrapper_(std::move(wrapper)) {}

  const OVPlistDictionary& wrapper() const { return wrapper_; }

  // The dictionary as a binary property list; nothing (logged) when it cannot be written.
  std::optional<std::string> plistData() const;
  // Writes plistData() atomically to `file`, whose folder must exist. True when written.
  [[nodiscard]] bool saveWithPath(const std::filesystem::path& file,
                                  OVError* error = nullptr) const;

  // Unchecked accessors: the value under `key` when it is bytes; "type" as an unsigned number
  // (0 when it is no number); "result" as a boolean (false when it is no number).
  const std::vector<uint8_t>* getSafeDataForKey(std::string_view key) const;
  uint64_t getSafeCommandType() const;
  bool getSafeCommandResult() const;

  // True when the stored "SHA256" equals the signature computed now from the payload, the type
  // and `key`, compared in constant time; false when any of them is missing.
  bool validateSignature(std::span<const uint8_t> key) const;
  // The same with the key read from the settings; a failure is logged, never trusted.
  bool validateSignature(const OVSettings& settings) const;

  // Checked getters: the unchecked value when the signature holds, else nothing / 0 / false.
  std::optional<std::vector<uint8_t>> getCommandData(const OVSettings& settings) const;
  uint64_t getCommandType(const OVSettings& settings) const;
  bool getCommandResult(const OVSettings& settings) const;

  // The checked payload read as each list; nothing (logged at level Error) when the signature
  // fails or the payload is not a non-empty array.
  std::optional<std::vector<OVWrappedCommandInstallItem>> getAllInstallItems(
      const OVSettings& settings, OVError* error = nullptr) const;
  std::optional<std::vector<OVWrappedResultInstallItem>> getAllInstallItemsResults(
      const OVSettings& settings, OVError* error = nullptr) const;
  std::optional<std::vector<OVWrappedInventoryItem>> getAllInventoryItems(
      const OVSettings& settings, OVError* error = nullptr) const;

  // ---- Payload lists, as bytes in either direction (no signature involved) ----

  // Each list is a property-list array of dictionaries. Readers accept binary or XML, refuse
  // anything but a non-empty array, skip elements that are not dictionaries, and read a
  // missing or mistyped key as empty (or false).
  static std::optional<std::vector<OVWrappedCommandInstallItem>> installItemsFromData(
      std::span<const uint8_t> data, OVError* error = nullptr);
  static std::optional<std::vector<OVWrappedResultInstallItem>> installResultsFromData(
      std::span<const uint8_t> data, OVError* error = nullptr);
  static std::optional<std::vector<OVWrappedInventoryItem>> inventoryItemsFromData(
      std::span<const uint8_t> data, OVError* error = nullptr);
  // The inventory list as the runner writes it: a binary property list.
  static std::optional<std::string> dataForInventoryItems(
      const std::vector<OVWrappedInventoryItem>& items);

  // ---- Signing ----

  // HMAC-SHA256 of the payload followed by the type as 8 bytes, unsigned, little-endian;
  // nothing when the payload or the key is empty.
  static std::optional<std::vector<uint8_t>> computeSignatureForCommand(
      uint64_t type, std::span<const uint8_t> data, std::span<const uint8_t> key);
  // The SHA-256 of a file, read in pieces; nothing, logged, when it cannot be opened or read.
  static std::optional<std::vector<uint8_t>> computeSignatureOfFileAtPath(
      const std::filesystem::path& file);
  // The command signing key, read now; nothing, logged, when it cannot be read.
  static std::optional<std::vector<uint8_t>> getSigningKey(const OVSettings& settings);

 private:
  OVPlistDictionary wrapper_;
};
