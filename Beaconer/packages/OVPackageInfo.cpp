#include "Beaconer/packages/OVPackageInfo.h"

#include "foundation/base/OVFormat.h"
#include "foundation/log/OVLog.h"
#include "foundation/storage/OVPlistTextCheck.h"

namespace {

constexpr const char* kClassName = "OVPackageInfo";
constexpr const char* kBundleIDKey = "bundleId";
constexpr const char* kVersionKey = "version";
constexpr const char* kStateKey = "state";
constexpr const char* kNameKey = "name";
constexpr const char* kHashKey = "hash";

}  // namespace

OVPackageInfo::OVPackageInfo() : state_(OVPackageState::Invalid) {}

OVPackageInfo::OVPackageInfo(std::string bundleID, std::string version, std::string name,
                             std::string hash, OVPackageState state)
    : bundleID_(std::move(bundleID)),
      version_(std::move(version)),
      name_(std::move(name)),
      ovphash_(std::move(hash)),
      state_(state) {}

OVPackageInfo::OVPackageInfo(std::string bundleID, std::string version, std::string name,
                             std::string hash, std::string storedState)
    : OVPackageInfo(std::move(bundleID), std::move(version), std::move(name), std::move(hash),
                    ovu_stateSpelled(storedState).value_or(OVPackageState::Error)) {
  if (!ovu_stateSpelled(storedState)) foreignState_ = std::move(storedState);
}

OVPackageState OVPackageInfo::state() const {
  std::lock_guard lock(stateMutex_);
  return state_;
}

std::string OVPackageInfo::storedState() const {
  std::lock_guard lock(stateMutex_);
  return foreignState_ ? *foreignState_ : std::string(ovu_spellingOf(state_).text);
}

char OVPackageInfo::stateCode() const {
  std::lock_guard lock(stateMutex_);
  return foreignState_ ? ovu_spellingOf(OVPackageState::Invalid).code : ovu_spellingOf(state_).code;
}

void OVPackageInfo::setState(OVPackageState state) {
  std::lock_guard lock(stateMutex_);
  state_ = state;
  foreignState_.reset();
}

std::string_view OVPackageInfo::storedText(OVPackageState state) {
  return ovu_spellingOf(state).text;
}

std::string OVPackageInfo::description() const {
  return ovu_format("%@ - %@ - %@ - %@ - %@", bundleID_, version_, name_, ovphash_, storedState());
}

const OVArchivedRecordsForm& OVPackageInfo::archivedForm() {
  static const OVArchivedRecordsForm kForm{
      {kClassName, {kClassName, "NSObject"}},
      {kBundleIDKey, kVersionKey, kStateKey, kNameKey, kHashKey}};
  return kForm;
}

std::optional<std::string> OVPackageInfo::unstorableText(std::string_view bundleID,
                                                         std::string_view version,
                                                         std::string_view name,
                                                         std::string_view hash) {
  const std::pair<const char*, std::string_view> texts[] = {
      {"bundle identifier", bundleID}, {"version", version}, {"name", name}, {"hash", hash}};
  for (const auto& [what, text] : texts) {
    if (text.size() > kMaxTextBytes) {
      return std::string("its ") + what + " is longer than " + std::to_string(kMaxTextBytes) +
             " bytes";
    }
    if (!ovu_isPropertyListText(text)) {
      return std::string("its ") + what + " is not UTF-8 text without NUL (\"" + printable(text) +
             "\")";
    }
  }
  return std::nullopt;
}

std::string OVPackageInfo::printable(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string_view kept = text.substr(0, kOVLogArgumentMostBytes);
  std::string shown;
  shown.reserve(kept.size());
  for (const char c : kept) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      shown += c;
    } else {
      shown += {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xf]};
    }
  }
  if (kept.size() < text.size()) shown += "... (" + std::to_string(text.size()) + " bytes)";
  return shown;
}
