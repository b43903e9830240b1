/*
 * Asks the application data layout for the marker's place in the "user" scope.
 */
#include "foundation/storage/OVForceCheckinMarker.h"

#include "foundation/storage/OVApplicationData.h"

std::filesystem::path ovu_forceCheckinFileURL(const OVSettings& settings) {
  return getScriptsOutputFileURL(settings, "user", kOVForceCheckinFile.name);
}
