#include "foundation/storage/OVBundle.h"

#include "foundation/storage/OVPropertyList.h"

OVBundle OVBundle::bundleAtFolder(const std::filesystem::path& folder) {
  OVBundle bundle;
  bundle.folder_ = folder;
  if (folder.empty()) return bundle;
  if (auto info = ovu_readPropertyListDictionary(folder / "Info.plist")) {
    bundle.infoDictionary_ = std::move(*info);
  }
  return bundle;
}

std::string OVBundle::bundleIdentifier() const {
  const OVPlistValue* value = infoDictionary_.find("CFBundleIdentifier");
  const std::string* identifier = value ? value->string() : nullptr;
  return identifier ? *identifier : std::string();
}
