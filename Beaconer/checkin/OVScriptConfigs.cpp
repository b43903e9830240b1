/*
 * Holds the script registry in memory as a list of configurations with their scripts, and turns it
 * into and out of one property list. Loading records how the read ended in flags that save() obeys
 * later: a damaged file is moved aside before the write, an unreadable one blocks the write.
 * Lookups are linear scans that hand out shared entries, so a caller works on the registered
 * object itself. Adding, removing or changing an entry reaches the disk with the next save().
 */
#include "Beaconer/checkin/OVScriptConfigs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVStoredRecord.h"

namespace {

// The sizes are compared first because this form of std::equal reads as many characters of `b` as
// `a` has. The casts matter: std::tolower is undefined for a negative char.
bool sameTextIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Two entries without a URL both give empty text, so addScript() takes them for the same script
// address and keeps the held one.
std::string urlText(const OVScriptInfo& entry) {
  return entry.scriptURL() ? entry.scriptURL()->absoluteString() : std::string();
}

}  // namespace

std::filesystem::path OVScriptConfigs::fileURL(const OVSettings& settings) {
  return OVStoredRecord(kOVScriptRegistryFile, settings).path();
}

std::shared_ptr<OVScriptConfigs> OVScriptConfigs::initFromFile(const OVSettings& settings) {
  auto registry = std::make_shared<OVScriptConfigs>(settings);
  OVStoredFileFailure failure;
  OVError error;
  const std::optional<OVPlistDictionary> stored =
      OVStoredRecord(kOVScriptRegistryFile, settings).readDictionary(&failure, &error);
  if (!stored) {
    switch (failure) {
      // Nothing stored yet: read_ stays true, so the first save() may create the file.
      case OVStoredFileFailure::Missing:
        break;
      case OVStoredFileFailure::Damaged:
        OVLog::log(OVLogLevelError, "Error loading scripts: %@", ovu_errorText(error));
        // damaged_ stays set for the life of the object, so wasDamaged() still answers after the
        // move; damagedFileInPlace_ drops once the file has been moved.
        registry->damaged_ = true;
        registry->damagedFileInPlace_ = true;
        registry->damage_ = error;
        break;
      case OVStoredFileFailure::Unreadable:
        OVLog::log(OVLogLevelError,
                   "Error loading scripts: %@; the file is left as it is and not replaced",
                   ovu_errorText(error));
        // Nothing sets this back to true, so saving works again only through a registry loaded
        // anew.
        registry->read_ = false;
        break;
    }
    return registry;
  }
  for (const auto& [configUUID, value] : *stored) {
    const OVPlistDictionary* configuration = value.dictionary();
    // A skipped value is also gone from the file after the next save(), which writes configs_
    // alone.
    if (configuration == nullptr) continue;
    ConfigScripts loaded{configUUID, {}, {}};
    for (const auto& [key, item] : *configuration) {
      // The name shares the dictionary with the scripts, so its key has to be sorted out before
      // the value is taken for an entry.
      if (key == kNameKey) {
        if (const std::string* name = item.string()) loaded.name = *name;
        continue;
      }
      const OVPlistDictionary* stored_entry = item.dictionary();
      if (stored_entry == nullptr) continue;
      std::shared_ptr<OVScriptInfo> entry = OVScriptInfo::initFromDictionary(*stored_entry);
      if (entry->uuid().empty()) continue;
      // A stored Downloading would make downloadForSession() queue its caller behind a transfer
      // that this process never started; a stored Downloaded or Failed would make it skip the
      // download.
      entry->resetDownloadState();
      loaded.scripts.push_back(std::move(entry));
    }
    registry->configs_.push_back(std::move(loaded));
  }
  return registry;
}

bool OVScriptConfigs::setDamagedFileAside(OVError* error) {
  if (!damagedFileInPlace_) return true;
  // Kept for a person to look at; the scripts it named come back only when the server sends
  // them again.
  if (!OVStoredRecord(kOVScriptRegistryFile, settings_).setDamagedCopyAside(damage_, error)) {
    return false;
  }
  // Cleared only after the move succeeded, so a failed move is tried again by the next call.
  damagedFileInPlace_ = false;
  return true;
}

bool OVScriptConfigs::save(OVError* error) {
  const OVStoredRecord record(kOVScriptRegistryFile, settings_);
  if (!read_) {
    ovu_setError(error, kOVPOSIXErrorDomain, EIO,
                 record.path().string() + " could not be read, so it is not replaced");
    return false;
  }
  // Has to precede the write, which goes to the same path and would replace the damaged content.
  if (!setDamagedFileAside(error)) return false;
  OVPlistDictionary root;
  for (const ConfigScripts& configuration : configs_) {
    OVPlistDictionary stored;
    for (const auto& entry : configuration.scripts) {
      stored.set(entry->uuid(), entry->storedDictionary());
    }
    stored.set(kNameKey, configuration.name);
    root.set(configuration.uuid, std::move(stored));
  }
  if (!ovu_createDirectory(record.path().parent_path(), kOVPrivateFolderMode, error)) return false;
  return record.write(root, error);
}

void OVScriptConfigs::addScript(std::shared_ptr<OVScriptInfo> entry,
                                const Configuration& configuration) {
  // The entry's own configUUID decides where it goes. `configuration` supplies just the name of a
  // new group; a group already held keeps its old name.
  ConfigScripts* target = findConfig(entry->configUUID());
  if (target == nullptr) {
    configs_.push_back(ConfigScripts{entry->configUUID(), configuration.name(), {}});
    // Taken after push_back, which may move the elements and invalidate earlier pointers into
    // configs_.
    target = &configs_.back();
  }
  // Keeping the held entry preserves its start and completion times. An entry from initWithURL()
  // is scheduled for now, so putting it in place of the old one makes the script due again.
  auto existing = std::find_if(target->scripts.begin(), target->scripts.end(),
                               [&](const auto& held) { return held->uuid() == entry->uuid(); });
  if (existing == target->scripts.end()) {
    target->scripts.push_back(std::move(entry));
  } else if (sameTextIgnoringCase(urlText(**existing), urlText(*entry))) {
    OVLog::log(OVLogLevelInfo, "script exists %@:", entry->uuid());
  } else {
    *existing = std::move(entry);
  }
}

std::shared_ptr<OVScriptInfo> OVScriptConfigs::getScript(const std::string& scriptUUID,
                                                         const std::string& configUUID) const {
  const ConfigScripts* configuration = findConfig(configUUID);
  if (configuration == nullptr) return nullptr;
  for (const auto& entry : configuration->scripts) {
    if (entry->uuid() == scriptUUID) return entry;
  }
  return nullptr;
}

void OVScriptConfigs::removeScript(const std::string& scriptUUID, const std::string& configUUID) {
  ConfigScripts* configuration = findConfig(configUUID);
  if (configuration == nullptr) return;
  // The configuration stays, with its name, when its last script goes.
  std::erase_if(configuration->scripts,
                [&](const auto& entry) { return entry->uuid() == scriptUUID; });
}

// An entry keeps coming back here until start() or complete() clears its schedule or its download
// fails, so entries behind it wait.
std::shared_ptr<OVScriptInfo> OVScriptConfigs::scriptToRun() const {
  for (const ConfigScripts& configuration : configs_) {
    for (const auto& entry : configuration.scripts) {
      if (entry->isTimeToRun()) return entry;
    }
  }
  return nullptr;
}

std::shared_ptr<OVScriptInfo> OVScriptConfigs::scriptRunning() const {
  for (const ConfigScripts& configuration : configs_) {
    for (const auto& entry : configuration.scripts) {
      if (entry->isRunning()) return entry;
    }
  }
  return nullptr;
}

OVScriptConfigs::ConfigScripts* OVScriptConfigs::findConfig(const std::string& configUUID) {
  for (ConfigScripts& configuration : configs_) {
    if (configuration.uuid == configUUID) return &configuration;
  }
  return nullptr;
}

const OVScriptConfigs::ConfigScripts* OVScriptConfigs::findConfig(
    const std::string& configUUID) const {
  // The other overload only reads, and the result becomes const again on return, so one search
  // serves both.
  return const_cast<OVScriptConfigs*>(this)->findConfig(configUUID);
}
