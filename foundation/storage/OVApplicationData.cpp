#include "foundation/storage/OVApplicationData.h"

#include <openssl/crypto.h>

#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"

namespace {

bool isSingleFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::filesystem::path scriptsRoot(const OVSettings& settings) {
  std::filesystem::path data = getClientDataDirectoryURL(settings);
  return data.empty() ? data : data / "scripts";
}

std::filesystem::path runnerFolder(const OVSettings& settings, const std::string& owner,
                                   const std::optional<std::string>& subfolder,
                                   const char* direction) {
  std::filesystem::path scripts = scriptsRoot(settings);
  if (scripts.empty()) return scripts;
  std::filesystem::path folder = scripts / owner;
  if (subfolder) folder /= *subfolder;
  return folder / direction;
}

}  // namespace

void registerCryptoAlgorithms() {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

OVBundle getClientBundle(const OVSettings& settings) {
  OVBundle main = OVBundle::bundleAtFolder(settings.mainBundleFolder);
  if (!main.bundleIdentifier().empty()) return main;
  return OVBundle::bundleAtFolder(settings.fallbackBundleFolder);
}

std::filesystem::path getClientDataDirectoryURL(const OVSettings& settings) {
  if (settings.dataRoot.empty()) return {};
  std::string identifier = getClientBundle(settings).bundleIdentifier();
  if (!isSingleFolderName(identifier)) return {};
  return settings.dataRoot / identifier;
}

std::filesystem::path getPackageCacheDirectoryURL(const OVSettings& settings) {
  std::filesystem::path scripts = scriptsRoot(settings);
  return scripts.empty() ? scripts : scripts / "cache" / "apps";
}

std::filesystem::path getScriptsInputDirectoryURL(const OVSettings& settings,
                                                  const std::string& owner,
                                                  const std::optional<std::string>& subfolder) {
  return runnerFolder(settings, owner, subfolder, "input");
}

std::filesystem::path getScriptsOutputDirectoryURL(const OVSettings& settings,
                                                   const std::string& owner,
                                                   const std::optional<std::string>& subfolder) {
  return runnerFolder(settings, owner, subfolder, "output");
}

void removeScriptFiles(const OVSettings& settings) {
  std::filesystem::path scripts = scriptsRoot(settings);
  if (scripts.empty()) return;
  ovu_removeFilesBelow(scripts, [](const std::filesystem::path& path, const OVError& error) {
    OVLog::log(0, "Can't remove the file %@: %@", path, error);
  });
}

void ovu_configureLog(const OVSettings& settings) {
  OVLog::configure(getClientDataDirectoryURL(settings), settings.programName, settings.userName);
}
