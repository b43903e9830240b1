#include "foundation/storage/OVForceCheckinMarker.h"

#include "foundation/base/OVPathJoin.h"
#include "foundation/storage/OVApplicationData.h"

std::filesystem::path ovu_forceCheckinFileURL(const OVSettings& settings) {
  std::filesystem::path folder = getScriptsOutputDirectoryURL(settings, "user", std::nullopt);
  return folder.empty() ? folder : ovu_joinPath(folder, {kOVForceCheckinFile.name});
}
