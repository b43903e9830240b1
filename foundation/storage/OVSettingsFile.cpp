#include "foundation/storage/OVSettingsFile.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include "foundation/base/OVFormat.h"
#include "foundation/base/OVPathJoin.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/platform/OVProcessInfo.h"
#include "foundation/platform/OVProtectedFile.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

constexpr const char* kDataRootKey = "dataRoot";
constexpr const char* kDiscoveryHostKey = "enrolmentDiscoveryHost";
constexpr const char* kKeepsItsDefault = "it is ignored";
// The discovery request carries the user's name. A file that meant to name the administrator's
// own discovery host, and could not be used, must not send it to the built-in one instead.
constexpr const char* kNoDiscovery =
    "no server is looked up, the user is asked for the server's address";

// One overridable setting: what its value must be, and how it is applied.
struct Override {
  const char* key;
  const char* expected;
  // What becomes of the setting when the value is refused.
  const char* whenRefused;
  // Applies the value, or answers false when it is not what `expected` says.
  std::function<bool(const OVPlistValue&, OVSettings&)> apply;
};

std::optional<std::filesystem::path> absolutePath(const OVPlistValue& value) {
  const std::string* text = value.string();
  if (text == nullptr || text->empty() || text->front() != '/') return std::nullopt;
  return std::filesystem::path(*text);
}

Override pathOverride(const char* key, std::filesystem::path OVSettings::*member) {
  return {key, "an absolute path", kKeepsItsDefault,
          [member](const OVPlistValue& value, OVSettings& settings) {
            std::optional<std::filesystem::path> path = absolutePath(value);
            if (path) settings.*member = *path;
            return path.has_value();
          }};
}

Override commandOverride(const char* key, std::vector<std::string> OVSettings::*member) {
  return {key, "an array of texts", kKeepsItsDefault,
          [member](const OVPlistValue& value, OVSettings& settings) {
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

bool isAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isAllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isAddress(int family, std::string_view text) {
  // The parser reads up to the first NUL; what follows it would go into the URL unread.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string address(text);
  in6_addr parsed{};
  return ::inet_pton(family, address.c_str(), &parsed) == 1;
}

// 1 to 65535, in decimal without a leading zero, which some readers would take for octal.
bool isPort(std::string_view text) {
  if (!isAllDigits(text) || text.size() > 5 || text.front() == '0') return false;
  return std::stoul(std::string(text)) <= 65535;
}

// Letters, digits and hyphens, 1 to 63 of them, no hyphen at either end.
bool isLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return isAsciiLetterOrDigit(c) || c == '-'; });
}

bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::string_view lastLabel;
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    lastLabel = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!isLabel(lastLabel)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Resolvers and URL readers take a name that ends in a number, decimal or hexadecimal, for an
  // IPv4 address, in forms ("1.2.3", "0x7f.1", "0x7f000001") that would reach another host than
  // the one the text seems to name.
  const bool hexadecimal =
      lastLabel.size() >= 2 && lastLabel[0] == '0' &&
      (lastLabel[1] == 'x' || lastLabel[1] == 'X') &&
      std::all_of(lastLabel.begin() + 2, lastLabel.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
  if (isAllDigits(lastLabel) || hexadecimal) return isAddress(AF_INET, name);
  return true;
}

// A host as it stands between "https://" and the path of a URL: a name, an IPv4 address or an
// IPv6 address in brackets, with an optional port. Nothing else may pass: the text is put into
// the URL as it is, and any other character could end the host early or carry a user, a path
// or a query.
bool isHostAndPort(std::string_view text) {
  std::string_view host = text;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || !isAddress(AF_INET6, text.substr(1, close - 1))) {
      return false;
    }
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      rest = text.substr(colon);
    }
    if (!isHostName(host)) return false;
  }
  return rest.empty() || isPort(rest.substr(1));
}

bool applyHost(const OVPlistValue& value, std::string OVSettings::*member, OVSettings& settings) {
  const std::string* host = value.string();
  if (host == nullptr || !isHostAndPort(*host)) {
    (settings.*member).clear();
    return false;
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
      {"appInstallFolders", "an array of absolute paths", kKeepsItsDefault,
       [](const OVPlistValue& value, OVSettings& settings) {
         return applyPathList(value, settings.appInstallFolders);
       }},
      {"commandSigningKeyOwner", "a user id", kKeepsItsDefault, applyKeyOwner},
      {"listPackageRegistry", "a boolean", kKeepsItsDefault,
       [](const OVPlistValue& value, OVSettings& settings) {
         if (!value.boolean()) return false;
         settings.listPackageRegistry = *value.boolean();
         return true;
       }},
      {kDiscoveryHostKey, "a host name or address with an optional port (1-65535)", kNoDiscovery,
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
  return ovu_joinPath(settings.configRoot, {"orvane", kOVSettingsFile.name});
}

OVSettings ovu_programSettings(const OVSettingsEnvironment& environment,
                               std::vector<std::string>* warnings) {
  std::vector<std::string> ignored;
  std::vector<std::string>& notes = warnings ? *warnings : ignored;
  OVSettings settings = OVSettings::defaultsFrom(environment);
  std::filesystem::path file = ovu_settingsFileURL(settings);
  if (file.empty()) return settings;
  const size_t earlierNotes = notes.size();
  std::optional<OVPlistDictionary> values = readSettingsFile(file, notes);
  if (!values) {
    // A missing file is no note and names nothing.
    if (notes.size() > earlierNotes) {
      settings.enrolmentDiscoveryHost.clear();
      notes.back() += ovu_format("; whatever %@ it names, %@", kDiscoveryHostKey, kNoDiscovery);
    }
    return settings;
  }

  auto skip = [&](const std::string& key, const char* expected, const char* whenRefused) {
    notes.push_back(
        ovu_format("The settings file %@: %@ must be %@; %@", file, key, expected, whenRefused));
  };
  // The data root goes first, through the defaults, so that what hangs off it follows it.
  if (const OVPlistValue* value = values->find(kDataRootKey)) {
    if (std::optional<std::filesystem::path> root = absolutePath(*value)) {
      OVSettingsEnvironment moved = environment;
      moved.xdgDataHome = root->string();
      settings = OVSettings::defaultsFrom(moved);
    } else {
      skip(kDataRootKey, "an absolute path", kKeepsItsDefault);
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
      skip(key, known->expected, known->whenRefused);
    }
  }
  return settings;
}
