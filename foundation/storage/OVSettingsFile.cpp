#include "foundation/storage/OVSettingsFile.h"

#include <cerrno>
#include <functional>
#include <limits>
#include <optional>

#include "foundation/base/OVFormat.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/platform/OVProcessInfo.h"
#include "foundation/platform/OVProtectedFile.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

constexpr const char* kDataRootKey = "dataRoot";

// One overridable setting: what its value must be, and how it is applied.
struct Override {
  const char* key;
  const char* expected;
  // Applies the value, or answers false when it is not what `expected` says.
  std::function<bool(const OVPlistValue&, OVSettings&)> apply;
};

std::optional<std::filesystem::path> absolutePath(const OVPlistValue& value) {
  const std::string* text = value.string();
  if (text == nullptr || text->empty() || text->front() != '/') return std::nullopt;
  return std::filesystem::path(*text);
}

Override pathOverride(const char* key, std::filesystem::path OVSettings::*member) {
  return {key, "an absolute path", [member](const OVPlistValue& value, OVSettings& settings) {
            std::optional<std::filesystem::path> path = absolutePath(value);
            if (path) settings.*member = *path;
            return path.has_value();
          }};
}

Override commandOverride(const char* key, std::vector<std::string> OVSettings::*member) {
  return {key, "an array of texts", [member](const OVPlistValue& value, OVSettings& settings) {
            const OVPlistArray* words = value.array();
            if (words == nullptr || words->empty()) return false;
            std::vector<std::string> command;
            for (const OVPlistValue& word : *words) {
              if (word.string() == nullptr || word.string()->empty()) return false;
              command.push_back(*word.string());
            }
            settings.*member = std::move(command);
            return true;
          }};
}

bool applyPathList(const OVPlistValue& value, std::vector<std::filesystem::path>& paths) {
  const OVPlistArray* list = value.array();
  if (list == nullptr) return false;
  std::vector<std::filesystem::path> parsed;
  for (const OVPlistValue& element : *list) {
    std::optional<std::filesystem::path> path = absolutePath(element);
    if (!path) return false;
    parsed.push_back(*path);
  }
  paths = std::move(parsed);
  return true;
}

bool applyKeyOwner(const OVPlistValue& value, OVSettings& settings) {
  const int64_t* owner = value.integer();
  if (owner == nullptr || *owner < 0 || *owner > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  settings.commandSigningKeyOwner = static_cast<uint32_t>(*owner);
  return true;
}

// A host name or address as it stands between "https://" and the path of a URL, an optional
// port included: nothing that could end the host early or carry a user, a path or a query.
bool applyHost(const OVPlistValue& value, std::string OVSettings::*member, OVSettings& settings) {
  const std::string* host = value.string();
  if (host == nullptr || host->empty() || host->front() == '.' || host->front() == '-') {
    return false;
  }
  for (char c : *host) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
  }
  settings.*member = *host;
  return true;
}

const std::vector<Override>& overrides() {
  static const std::vector<Override> table = {
      pathOverride("keyStoreFolder", &OVSettings::keyStoreFolder),
      pathOverride("launchAgentsFolder", &OVSettings::launchAgentsFolder),
      pathOverride("systemdUnitFolder", &OVSettings::systemdUnitFolder),
      pathOverride("caBundle", &OVSettings::caBundle),
      pathOverride("commandSigningKeyFile", &OVSettings::commandSigningKeyFile),
      commandOverride("jobControlCommand", &OVSettings::jobControlCommand),
      commandOverride("urlOpenerCommand", &OVSettings::urlOpenerCommand),
      {"appInstallFolders", "an array of absolute paths",
       [](const OVPlistValue& value, OVSettings& settings) {
         return applyPathList(value, settings.appInstallFolders);
       }},
      {"commandSigningKeyOwner", "a user id", applyKeyOwner},
      {"enrolmentDiscoveryHost", "a host name",
       [](const OVPlistValue& value, OVSettings& settings) {
         return applyHost(value, &OVSettings::enrolmentDiscoveryHost, settings);
       }},
  };
  return table;
}

std::optional<OVPlistDictionary> readSettingsFile(const std::filesystem::path& file,
                                                  std::vector<std::string>& warnings) {
  OVError error;
  std::optional<std::vector<uint8_t>> bytes =
      ovu_readProtectedFile(file, ovu_effectiveUserId(), kOVMaxPropertyListFileSize, &error);
  if (!bytes) {
    if (!(error.domain == kOVPOSIXErrorDomain && error.code == ENOENT)) {
      warnings.push_back(ovu_format("The settings file %@ is ignored: %@", file, error));
    }
    return std::nullopt;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::optional<OVPlistValue> plist = ovu_propertyListFromData(text, &error);
  if (!plist || plist->dictionary() == nullptr) {
    warnings.push_back(
        ovu_format("The settings file %@ is ignored: %@", file,
                   plist ? std::string("it is not a dictionary") : ovu_errorText(error)));
    return std::nullopt;
  }
  return *plist->dictionary();
}

}  // namespace

std::filesystem::path ovu_settingsFileURL(const OVSettings& settings) {
  if (settings.configRoot.empty()) return {};
  return settings.configRoot / "orvane" / kOVSettingsFileName;
}

OVSettings ovu_programSettings(const OVSettingsEnvironment& environment,
                               std::vector<std::string>* warnings) {
  std::vector<std::string> ignored;
  std::vector<std::string>& notes = warnings ? *warnings : ignored;
  OVSettings settings = OVSettings::defaultsFrom(environment);
  std::filesystem::path file = ovu_settingsFileURL(settings);
  if (file.empty()) return settings;
  std::optional<OVPlistDictionary> values = readSettingsFile(file, notes);
  if (!values) return settings;

  auto skip = [&](const std::string& key, const char* expected) {
    notes.push_back(
        ovu_format("The settings file %@: %@ must be %@; it is ignored", file, key, expected));
  };
  // The data root goes first, through the defaults, so that what hangs off it follows it.
  if (const OVPlistValue* value = values->find(kDataRootKey)) {
    if (std::optional<std::filesystem::path> root = absolutePath(*value)) {
      OVSettingsEnvironment moved = environment;
      moved.xdgDataHome = root->string();
      settings = OVSettings::defaultsFrom(moved);
    } else {
      skip(kDataRootKey, "an absolute path");
    }
  }
  for (const auto& [key, value] : *values) {
    if (key == kDataRootKey) continue;
    const Override* known = nullptr;
    for (const Override& candidate : overrides()) {
      if (key == candidate.key) known = &candidate;
    }
    if (known == nullptr) {
      notes.push_back(ovu_format("The settings file %@: unknown key %@ is ignored", file, key));
    } else if (!known->apply(value, settings)) {
      skip(key, known->expected);
    }
  }
  return settings;
}
