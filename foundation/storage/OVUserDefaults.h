#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"

// User defaults shared by Tidewell and Beaconer: one XML property list per domain,
// <config root>/<domain>.plist. Nothing is cached, so every read sees the last write of either
// program. A write reads, changes and replaces the whole file under an exclusive lock on
// <domain>.plist.lock, so concurrent writers never lose each other's keys; readers need no lock
// because the file is replaced atomically. A file that cannot be read reads as empty. The next
// write keeps a damaged file aside (logged; ovu_setDamagedFileAside names the copy) before
// writing the new file, and fails rather than lose it when it cannot be moved; a file whose read
// failed for another reason (an I/O error, no descriptor left) fails the write, logged, and
// stays as it is. A lock that another process keeps longer than the settings' lock time-out
// fails the write with ETIMEDOUT.
class OVUserDefaults {
 public:
  OVUserDefaults(const OVSettings& settings, std::string domain);

  // The defaults of the client bundle's identifier, which both programs share.
  static OVUserDefaults standardUserDefaults(const OVSettings& settings);

  const std::string& domain() const { return domain_; }
  // The domain's file; empty when there is no config root or the domain is not a single name.
  const std::filesystem::path& fileURL() const { return file_; }

  std::optional<OVPlistValue> objectForKey(std::string_view key) const;
  // The value when it is a string.
  std::optional<std::string> stringForKey(std::string_view key) const;
  // Numbers other than 0 and the strings "YES", "yes", "true" and "1" are true.
  bool boolForKey(std::string_view key) const;

  [[nodiscard]] bool setObject(const std::string& key, OVPlistValue value,
                               OVError* error = nullptr);
  [[nodiscard]] bool removeObjectForKey(const std::string& key, OVError* error = nullptr);

  // Removes every key of the domain but `keysToKeep` in one replacement of the file, so that
  // the kept keys are never missing, not even when the process stops half-way. The file goes
  // when nothing is kept.
  [[nodiscard]] bool removePersistentDomain(const std::vector<std::string>& keysToKeep = {},
                                            OVError* error = nullptr);

 private:
  // The domain's keys (none when there is no file); nothing, with *error filled, when the file
  // exists but cannot be read as a dictionary.
  std::optional<OVPlistDictionary> read(OVError* error) const;
  // read(), with an unreadable file logged and taken as empty.
  OVPlistDictionary load() const;
  // Moves the damaged file aside (<domain>.plist.damaged, or the next free copy) and logs why.
  [[nodiscard]] bool setDamagedFileAside(const OVError& damage, OVError* error) const;
  [[nodiscard]] bool change(const std::string& key, const OVPlistValue* value, OVError* error);
  // Replaces the file, under the domain's lock, with what `edit` makes of its content; an
  // empty result removes the file when `removeWhenEmpty`.
  [[nodiscard]] bool rewrite(const std::function<OVPlistDictionary(OVPlistDictionary)>& edit,
                             bool removeWhenEmpty, OVError* error);

  std::string domain_;
  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::chrono::milliseconds lockTimeout_;
};
