#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/OVPlistValue.h"

// The script content dictionary: what the server signs for an agent script and what the runner
// finally runs.
//   "ScriptData"  the script's text (string)
//   "RunAsRoot"   true: the script goes to the root runner; false or missing: the user's runner
class OVScript;
using OVScriptPtr = std::shared_ptr<const OVScript>;

class OVScript {
 public:
  // Holds `data` as it is, whatever keys it has.
  explicit OVScript(OVPlistDictionary data) : data_(std::move(data)) {}
  // {"ScriptData": script, "RunAsRoot": runAsRoot}.
  OVScript(std::string script, bool runAsRoot);

  // The bytes read as a property list (binary or XML) whose top is a dictionary; else null.
  static OVScriptPtr initWithPlistData(std::string_view bytes);
  // The script whose text is the file's content, which must be UTF-8 that a property list can
  // hold; else null, logged with the path and the reason.
  static OVScriptPtr scriptFromFile(const std::filesystem::path& file, bool runAsRoot);

  const OVPlistDictionary& data() const { return data_; }
  // The dictionary as a binary property list; nothing (logged) when it cannot be written.
  std::optional<std::string> serializeToPlist() const;

  // "ScriptData" when it is a string; else null.
  const std::string* getScript() const;
  // "RunAsRoot" when it is a number (a boolean included), as a truth value; false otherwise, a
  // text such as "YES" included.
  bool getRunAsRoot() const;

 private:
  OVPlistDictionary data_;
};
