/*
 * Names the push token record's file and maps its two stored keys to members.
 */
#include "foundation/storage/OVAPNSToken.h"

#include "foundation/storage/OVApplicationData.h"

std::filesystem::path OVAPNSToken::fileURL(const OVSettings& settings) {
  std::filesystem::path folder = getClientDataDirectoryURL(settings);
  // An empty folder is returned unchanged, because joining would give a relative path.
  return folder.empty() ? folder : folder / kFileName;
}

const std::vector<OVRecordProperty>& OVAPNSToken::declaredProperties() const {
  static const std::vector<OVRecordProperty> properties = {
      ovRecordProperty("current", &OVAPNSToken::current_),
      ovRecordProperty("lastSent", &OVAPNSToken::lastSent_),
  };
  return properties;
}
