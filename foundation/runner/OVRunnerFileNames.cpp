/*
 * Builds file names from identifiers and reads the command identifier back out of one. Both
 * builders check the whole identifier before joining it into a name, so a slash or dot in it
 * yields no name at all.
 */
#include "foundation/runner/OVRunnerFileNames.h"

#include <algorithm>

namespace {

constexpr std::string_view kCommandPrefix = kOVCommandFile.name;
constexpr std::string_view kExtension = ".plist";
constexpr size_t kLongestIdentifier = 128;

// Refusing "_" here also keeps the built name readable by ovu_commandUuidFromFileName, which turns
// down an underscore after the prefix.
bool isPlainIdentifier(std::string_view identifier) {
  return !identifier.empty() && identifier.size() <= kLongestIdentifier &&
         std::all_of(identifier.begin(), identifier.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-';
         });
}

bool isUUID(std::string_view identifier) {
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  // Equal lengths (36) keep identifier[i] in range in the loop below.
  if (identifier.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = identifier[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // Hyphens must stand at indexes 8, 13, 18 and 23 and nowhere else, as a hyphen is no
    // hexadecimal digit.
    if (kShape[i] == '-' ? c != '-' : !hex) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ovu_wrappedCommandFileName(std::string_view commandUuid) {
  if (!isPlainIdentifier(commandUuid)) return std::nullopt;
  return std::string(kCommandPrefix) + std::string(commandUuid) + std::string(kOVCommandFile.after);
}

std::optional<std::string> ovu_commandUuidFromFileName(const std::filesystem::path& file) {
  const std::string stem = file.stem().string();
  if (!stem.starts_with(kCommandPrefix)) return std::nullopt;
  std::string identifier = stem.substr(kCommandPrefix.size());
  // With the prefix "command_", "command_ab-1.plist" leaves "ab-1", while "command_a_b.plist"
  // leaves "a_b" and gives nothing.
  if (identifier.empty() || identifier.find('_') != std::string::npos) return std::nullopt;
  return identifier;
}

std::optional<std::string> ovu_wrappedScriptFileName(std::string_view scriptUuid) {
  if (!isUUID(scriptUuid)) return std::nullopt;
  return std::string(scriptUuid) + std::string(kExtension);
}
