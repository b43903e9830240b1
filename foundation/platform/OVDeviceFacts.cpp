/*
 * Gathers facts about the machine and its user's language from system files below a given root, so
 * the same code can read another directory tree. Text passes through ovu_printableFact(), and a
 * value that is empty afterwards counts as missing. Firmware values are also checked against known
 * placeholders, and several lookups fall back to a second source. What cannot be found comes back
 * as nothing, as zeros for the version or as "en" for the language.
 */
#include "foundation/platform/OVDeviceFacts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <vector>

#include "foundation/platform/OVFileSystem.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kLargestFactFile = 64 * 1024;

// Values firmware vendors leave in DMI fields they never filled in; many machines share them,
// so they identify nothing.
constexpr std::string_view kFirmwarePlaceholders[] = {
    "to be filled by o.e.m.",
    "default string",
    "system serial number",
    "system product name",
    "not specified",
    "not applicable",
    "none",
    "unknown",
    "n/a",
    "0",
    "0123456789",
    "serial number",
};

// Names the derived serial number apart from every other use of the machine id.
constexpr std::string_view kSerialNumberPurpose = "com.orvane.client.serial-number";
// Eight bytes make a serial number of 16 hexadecimal digits. Changing this or the purpose text
// changes the derived number of every machine.
constexpr size_t kDerivedSerialNumberBytes = 8;

// Changes ASCII letters only, so the result does not depend on the process's locale.
std::string lowerCased(std::string_view text) {
  std::string lower(text);
  for (char& character : lower) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return lower;
}

std::optional<std::string> readFact(const fs::path& file) {
  std::optional<std::string> content = ovu_readFile(file, kLargestFactFile);
  if (!content) return std::nullopt;
  std::string fact = ovu_printableFact(*content);
  if (fact.empty()) return std::nullopt;
  return fact;
}

// Compares in lower case but returns the value as written. Only a whole match is dropped: "Default
// String" is, "Default String 2" is not. Entries in the table must therefore be in lower case.
std::optional<std::string> readFirmwareFact(const fs::path& root, const char* name) {
  std::optional<std::string> fact = readFact(root / "sys/class/dmi/id" / name);
  if (!fact) return std::nullopt;
  std::string lower = lowerCased(*fact);
  for (std::string_view placeholder : kFirmwarePlaceholders) {
    if (lower == placeholder) return std::nullopt;
  }
  return fact;
}

// The value of `key` in a file of shell-style KEY=VALUE lines (os-release, locale.conf), with
// one level of quotes removed.
std::optional<std::string> readAssignment(const fs::path& file, std::string_view key) {
  std::optional<std::string> content = ovu_readFile(file, kLargestFactFile);
  if (!content) return std::nullopt;
  size_t lineStart = 0;
  while (lineStart < content->size()) {
    size_t lineEnd = content->find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = content->size();
    std::string_view line(content->data() + lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    // The length test comes first so that line[key.size()] exists. Requiring '=' there keeps the
    // key LANG from matching a LANGUAGE line.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') {
      continue;
    }
    std::string_view value = line.substr(key.size() + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
    // Trailing blanks are gone by now, so a closing quote is the last character. The size test
    // keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string fact = ovu_printableFact(value);
    // The first line with the key decides; an empty value ends the search instead of trying later
    // lines.
    if (fact.empty()) return std::nullopt;
    return fact;
  }
  return std::nullopt;
}

std::optional<std::string> machineId(const fs::path& root) {
  std::optional<std::string> id = readFact(root / "etc/machine-id");
  // Anything but 32 hexadecimal digits is refused, so other text in the file never becomes a
  // serial number. Lower case makes the same id give the same digest however it is written.
  if (!id || id->size() != 32) return std::nullopt;
  if (!std::all_of(id->begin(), id->end(),
                   [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    return std::nullopt;
  }
  return lowerCased(*id);
}

std::optional<std::string> serialNumberFromMachineId(const std::string& id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // The machine id is the HMAC key and the purpose text the message, so the result stays the same
  // for a machine without showing its id.
  if (HMAC(EVP_sha256(), id.data(), static_cast<int>(id.size()),
           reinterpret_cast<const unsigned char*>(kSerialNumberPurpose.data()),
           kSerialNumberPurpose.size(), digest, &digestLength) == nullptr ||
      digestLength < kDerivedSerialNumberBytes) {
    return std::nullopt;
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string serial;
  for (size_t index = 0; index < kDerivedSerialNumberBytes; ++index) {
    // High half first: the byte 0x4F becomes "4F".
    serial += kDigits[digest[index] >> 4];
    serial += kDigits[digest[index] & 0x0F];
  }
  return serial;
}

bool isWireless(const fs::path& interface) {
  // A failed check reads as "not there", so such an interface counts as not wireless.
  std::error_code ignored;
  return fs::exists(interface / "wireless", ignored) || fs::exists(interface / "phy80211", ignored);
}

// Interfaces without a readable index sort after all others.
long interfaceIndex(const fs::path& interface) {
  constexpr long kUnknown = std::numeric_limits<long>::max();
  std::optional<std::string> index = readFact(interface / "ifindex");
  if (!index) return kUnknown;
  char* end = nullptr;
  long value = std::strtol(index->c_str(), &end, 10);
  // The whole text has to be a number: "3" gives 3, while "3x" sorts last.
  return end != index->c_str() && *end == '\0' ? value : kUnknown;
}

// Keeps what precedes the territory, encoding or modifier: "pt_BR.UTF-8" gives "pt". "C" is too
// short and "POSIX" too long for a language code, so both give "en".
std::string languageOfLocaleName(std::string_view name) {
  std::string_view language = name.substr(0, name.find_first_of("_.@-"));
  if (language.size() < 2 || language.size() > 3) return "en";
  for (char character : language) {
    if (!std::isalpha(static_cast<unsigned char>(character))) return "en";
  }
  return lowerCased(language);
}

}  // namespace

std::optional<std::string> ovu_processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives nothing, but one set to an empty value gives an empty string;
  // ovu_languageCode() skips both.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string ovu_printableFact(std::string_view text) {
  std::string printable;
  for (char character : text) {
    auto byte = static_cast<unsigned char>(character);
    // Control characters are dropped, not replaced, which also removes a file's final newline.
    // Bytes from 0x80 up stay, so UTF-8 text survives.
    if (byte >= 0x20 && byte != 0x7F) printable += character;
  }
  size_t first = printable.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  size_t last = printable.find_last_not_of(' ');
  return printable.substr(first, last - first + 1);
}

std::optional<std::string> ovu_hardwareModel(const fs::path& root) {
  if (auto product = readFirmwareFact(root, "product_name")) return product;
  return readFirmwareFact(root, "board_name");
}

std::array<long, 3> ovu_operatingSystemVersion(const fs::path& root) {
  std::optional<std::string> versionId = readAssignment(root / "etc/os-release", "VERSION_ID");
  std::error_code ignored;
  // The second file is read only when the first does not exist. An existing file without
  // VERSION_ID leaves the version at zeros.
  if (!versionId && !fs::exists(root / "etc/os-release", ignored)) {
    versionId = readAssignment(root / "usr/lib/os-release", "VERSION_ID");
  }
  std::array<long, 3> version{0, 0, 0};
  if (!versionId) return version;
  const char* cursor = versionId->c_str();
  for (long& part : version) {
    // Requiring a digit keeps strtol from accepting blanks or a sign. "24.04" gives {24, 4, 0}: 24
    // stops at the dot, 04 at the end, and the third part keeps its zero.
    if (!std::isdigit(static_cast<unsigned char>(*cursor))) break;
    char* end = nullptr;
    part = std::strtol(cursor, &end, 10);
    if (*end != '.') break;
    cursor = end + 1;
  }
  return version;
}

std::optional<std::string> ovu_wirelessHardwareAddress(const fs::path& root) {
  std::error_code error;
  std::vector<std::pair<long, fs::path>> wireless;
  for (fs::directory_iterator entry(root / "sys/class/net", error), end; !error && entry != end;
       entry.increment(error)) {
    if (isWireless(entry->path())) {
      wireless.emplace_back(interfaceIndex(entry->path()), entry->path());
    }
  }
  // Directory order is unspecified, so sorting makes the choice repeatable: lowest interface index
  // first, then path among equals. An interface without a readable address is passed over for the
  // next.
  std::sort(wireless.begin(), wireless.end());
  for (const auto& [index, interface] : wireless) {
    if (std::optional<std::string> address = readFact(interface / "address")) {
      return lowerCased(*address);
    }
  }
  return std::nullopt;
}

std::optional<std::string> ovu_platformSerialNumber(const fs::path& root) {
  // The firmware's own number wins; the derived one serves machines where it is missing,
  // unreadable or a placeholder.
  if (auto serial = readFirmwareFact(root, "product_serial")) return serial;
  std::optional<std::string> id = machineId(root);
  if (!id) return std::nullopt;
  return serialNumberFromMachineId(*id);
}

std::string ovu_languageCode(const fs::path& root, const OVEnvironmentLookup& environment) {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> name = environment ? environment(variable) : std::nullopt;
    // The first variable that is not empty decides, even if it only yields "en": with LC_ALL set
    // to "C", neither LANG nor the files are consulted.
    if (name && !name->empty()) return languageOfLocaleName(*name);
  }
  for (const char* file : {"etc/locale.conf", "etc/default/locale"}) {
    for (const char* variable : {"LC_MESSAGES", "LANG"}) {
      // Both variables are tried in one file before the next file is opened, so LANG in the first
      // outranks LC_MESSAGES in the second.
      if (auto name = readAssignment(root / file, variable)) return languageOfLocaleName(*name);
    }
  }
  return "en";
}
