/*
 * Packs a signed script and its two identifiers into a three-key property list dictionary, and
 * reads one back. Both factories end in the same shared const object. The parsing one checks only
 * that the keys are there, while the getters check the kind of each value when asked, so an object
 * can exist whose getters return null.
 */
#include "foundation/runner/OVWrappedScript.h"

#include "foundation/base/OVError.h"
#include "foundation/log/OVLog.h"
#include "foundation/storage/OVBinaryPropertyList.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

constexpr const char* kConfigUUIDKey = "configUUID";
constexpr const char* kScriptUUIDKey = "scriptUUID";
constexpr const char* kScriptContentKey = "scriptContent";

}  // namespace

OVWrappedScriptPtr OVWrappedScript::wrappedScriptWithScript(std::span<const uint8_t> signedScript,
                                                            const std::string& configUUID,
                                                            const std::string& scriptUUID) {
  return std::make_shared<const OVWrappedScript>(OVPlistDictionary{
      {kConfigUUIDKey, OVPlistValue(configUUID)},
      {kScriptUUIDKey, OVPlistValue(scriptUUID)},
      {kScriptContentKey, OVPlistValue(OVPlistData(signedScript.begin(), signedScript.end()))},
  });
}

OVWrappedScriptPtr OVWrappedScript::wrappedScriptWithPlist(std::string_view bytes) {
  std::optional<OVPlistValue> plist = ovu_propertyListFromData(bytes);
  // This pointer leads into `plist`, which must stay alive until the dictionary has been copied
  // into the new object at the end.
  const OVPlistDictionary* wrapper = plist ? plist->dictionary() : nullptr;
  if (wrapper == nullptr) return nullptr;
  for (const char* key : {kConfigUUIDKey, kScriptUUIDKey, kScriptContentKey}) {
    if (wrapper->find(key) == nullptr) return nullptr;
  }
  return std::make_shared<const OVWrappedScript>(*wrapper);
}

std::optional<std::string> OVWrappedScript::plistData() const {
  OVError error;
  std::optional<std::string> data = ovu_propertyListBinaryData(OVPlistValue(wrapper_), &error);
  if (!data) OVLog::log(OVLogLevelError, "Error serializing script: %@", error);
  return data;
}

const std::string* OVWrappedScript::getConfigUUID() const {
  // Null stands for a missing key as well as for a value of another kind. A caller must keep this
  // object alive while it uses the pointer.
  const OVPlistValue* value = wrapper_.find(kConfigUUIDKey);
  return value ? value->string() : nullptr;
}

const std::string* OVWrappedScript::getScriptUUID() const {
  const OVPlistValue* value = wrapper_.find(kScriptUUIDKey);
  return value ? value->string() : nullptr;
}

const OVPlistData* OVWrappedScript::getScript() const {
  const OVPlistValue* value = wrapper_.find(kScriptContentKey);
  return value ? value->data() : nullptr;
}
