#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVPlistValue.h"
#include "foundation/storage/OVPlistRecord.h"

// The script result file a runner writes into its output folder once it has run a wrapped
// script: a property list (XML or binary) read by the record rule, holding
//   "scriptUUID"        the script (string)
//   "configUUID"        the configuration that carried it (string)
//   "scriptResult"      the script's output (bytes); a file without it is no valid result
//   "scriptResultCode"  the script's exit code (32-bit integer)
// Other keys are logged and skipped.
class OVScriptResult : public OVPlistRecord<OVScriptResult> {
 public:
  OVScriptResult() = default;
  OVScriptResult(std::string scriptUUID, std::string configUUID, OVPlistData scriptResult,
                 int32_t scriptResultCode)
      : scriptUUID_(std::move(scriptUUID)),
        configUUID_(std::move(configUUID)),
        scriptResult_(std::move(scriptResult)),
        scriptResultCode_(scriptResultCode) {}

  // Empty when the file lacks them.
  const std::string& scriptUUID() const { return scriptUUID_; }
  const std::string& configUUID() const { return configUUID_; }
  // Nothing when the file has no "scriptResult".
  const std::optional<OVPlistData>& scriptResult() const { return scriptResult_; }
  // 0 when the file has none.
  int32_t scriptResultCode() const { return scriptResultCode_; }

 protected:
  const std::vector<OVRecordProperty>& declaredProperties() const override;

 private:
  std::string scriptUUID_;
  std::string configUUID_;
  std::optional<OVPlistData> scriptResult_;
  int32_t scriptResultCode_ = 0;
};
