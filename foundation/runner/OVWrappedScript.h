#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/base/OVPlistValue.h"

// The wrapped script file Beaconer hands a runner in its input folder, "<scriptUUID>.plist": a
// binary property list holding
//   "configUUID"     the configuration that carried the script (string)
//   "scriptUUID"     the script (string)
//   "scriptContent"  the decrypted payload as the server sent it: CMS signed data whose content
//                    is the script content dictionary (bytes)
// It carries no HMAC of its own: the runner checks the CMS signature kept in "scriptContent".
class OVWrappedScript;
using OVWrappedScriptPtr = std::shared_ptr<const OVWrappedScript>;

class OVWrappedScript {
 public:
  explicit OVWrappedScript(OVPlistDictionary wrapper) : wrapper_(std::move(wrapper)) {}

  // {"configUUID", "scriptUUID", "scriptContent"} with the signed payload as it is.
  static OVWrappedScriptPtr wrappedScriptWithScript(std::span<const uint8_t> signedScript,
                                                    const std::string& configUUID,
                                                    const std::string& scriptUUID);
  // The bytes read as a property list (binary or XML) whose top is a dictionary holding all
  // three keys, of any kind; else null.
  static OVWrappedScriptPtr wrappedScriptWithPlist(std::string_view bytes);

  const OVPlistDictionary& wrapper() const { return wrapper_; }
  // The dictionary as a binary property list; nothing (logged) when it cannot be written.
  std::optional<std::string> plistData() const;

  // Each value when it has its kind (strings, bytes for the signed script); else null.
  const std::string* getConfigUUID() const;
  const std::string* getScriptUUID() const;
  const OVPlistData* getScript() const;

 private:
  OVPlistDictionary wrapper_;
};
