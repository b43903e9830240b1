/*
 * Prepares a home folder for a Tidewell launch and reads back what Tidewell logged there. A row of
 * kTidewellHomeKinds says what to write and which log text shows that the resting state was
 * reached. ovTestPrepareTidewellHome applies the row and returns the log folder, which is then the
 * argument for ovTestTidewellLog.
 */
#include "testsupport/TidewellRestingHomes.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVUserDefaults.h"
#include "testsupport/DeviceProvisioning.h"

namespace fs = std::filesystem;

// The last row's expected log text repeats its page URL, so the two must change together.
const TidewellHomeKind kTidewellHomeKinds[3] = {
    {"never enrolled (licence)", false, "", "Change UI state to 0"},
    {"enrolled (registered page)", true, "", "Change UI state to 3"},
    // A closed local port: nothing is fetched even if a page were loaded.
    {"enrolled, store page, no cert", true, "https://127.0.0.1:1/apps",
     "App store page https://127.0.0.1:1/apps not shown: no app store certificate"},
};

namespace {

// Tidewell's settings in `home`, installed in `installed`, as it computes them itself.
OVSettings tidewellSettings(const fs::path& home, const fs::path& installed) {
  OVSettingsEnvironment environment;
  environment.home = home;
  environment.executableFolder = installed;
  environment.programName = "Tidewell";
  return OVSettings::defaultsFrom(environment);
}

}  // namespace

// A kind that is not enrolled gets no device record or user defaults, and its appStorePageURL
// would be ignored.
fs::path ovTestPrepareTidewellHome(const TidewellHomeKind& kind, const fs::path& home,
                                   const fs::path& installed, TestPKI& pki) {
  OVSettings settings = tidewellSettings(home, installed);
  if (kind.enrolled) {
    // Enrolled with a server that is not there: a resting Tidewell sends nothing.
    ovTestProvisionDevice(settings, pki, "https://127.0.0.1:1/checkin", "bench-device");
    OVUserDefaults defaults = OVUserDefaults::standardUserDefaults(settings);
    bool written = defaults.setObject("DontShowEULA", OVPlistValue(true));
    if (!kind.appStorePageURL.empty()) {
      written =
          written && defaults.setObject("AppStorePageURL", OVPlistValue(kind.appStorePageURL));
    }
    // One test covers both writes: `written` stays false once a write fails, and the second is
    // then not tried.
    if (!written) throw std::runtime_error("cannot write the user defaults of " + home.string());
  }
  return getClientDataDirectoryURL(settings);
}

std::string ovTestTidewellLog(const fs::path& folder) {
  std::string text;
  std::error_code missing;
  // With the error code, a folder that does not exist yet yields no entries and so an empty text
  // instead of an exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, missing)) {
    const std::string name = entry.path().filename().string();
    // rfind from position 0 tests for a prefix: "ovlog-1.txt" is read, "my-ovlog.txt" is not.
    if (name.rfind("ovlog", 0) == 0 && entry.path().extension() == ".txt") {
      std::ifstream in(entry.path());
      // Directory order is unspecified, so with several log files the text need not be in time
      // order.
      text.append(std::istreambuf_iterator<char>(in), {});
    }
  }
  return text;
}
