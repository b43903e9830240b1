/*
 * Keeps a script's text and its run-as-root flag in one property-list dictionary, built from
 * serialized bytes or from a script file and written back as binary. The getters look the values
 * up on each call, so a dictionary with missing or mistyped keys is still accepted and shows up
 * only there.
 */
#include "foundation/runner/OVScript.h"

#include "foundation/base/OVError.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVBinaryPropertyList.h"
#include "foundation/storage/OVPlistTextCheck.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

constexpr const char* kScriptKey = "ScriptData";
constexpr const char* kRunAsRootKey = "RunAsRoot";

// A script is text; one larger than a property-list file the client reads is not one of ours.
constexpr size_t kLargestScriptFile = kOVMaxPropertyListFileSize;

}  // namespace

OVScript::OVScript(std::string script, bool runAsRoot)
    : data_{{kScriptKey, OVPlistValue(std::move(script))},
            {kRunAsRootKey, OVPlistValue(runAsRoot)}} {}

OVScriptPtr OVScript::initWithPlistData(std::string_view bytes) {
  std::optional<OVPlistValue> plist = ovu_propertyListFromData(bytes);
  if (!plist || plist->dictionary() == nullptr) return nullptr;
  return std::make_shared<const OVScript>(*plist->dictionary());
}

OVScriptPtr OVScript::scriptFromFile(const std::filesystem::path& file, bool runAsRoot) {
  OVError error;
  std::optional<std::string> text = ovu_readFile(file, kLargestScriptFile, &error);
  // Checked at load because the text must later fit in a property list. Resetting it sends this
  // failure through the same log line and null return as a failed read.
  if (text && !ovu_isPropertyListText(*text)) {
    ovu_setError(&error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnwritable,
                 "the script is not UTF-8 text a property list can hold");
    text.reset();
  }
  if (!text) {
    OVLog::log(OVLogLevelError, "Error loading script from '%@': %@", file, error);
    return nullptr;
  }
  return std::make_shared<const OVScript>(std::move(*text), runAsRoot);
}

std::optional<std::string> OVScript::serializeToPlist() const {
  OVError error;
  std::optional<std::string> data = ovu_propertyListBinaryData(OVPlistValue(data_), &error);
  if (!data) OVLog::log(OVLogLevelError, "Error serializing script: %@", error);
  return data;
}

const std::string* OVScript::getScript() const {
  // The result points into data_, so it is valid only while this OVScript lives.
  const OVPlistValue* value = data_.find(kScriptKey);
  return value ? value->string() : nullptr;
}

bool OVScript::getRunAsRoot() const {
  const OVPlistValue* value = data_.find(kRunAsRootKey);
  // A number other than 0 counts as true, so 2 does as well as 1; a missing key gives false.
  return value && value->isNumber() && value->numberValue() != 0;
}
