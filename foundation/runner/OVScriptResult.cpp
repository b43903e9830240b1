/*
 * Ties each property-list key to the member that holds its value, in a static table built on the
 * first call and shared by all instances.
 */
#include "foundation/runner/OVScriptResult.h"

const std::vector<OVRecordProperty>& OVScriptResult::declaredProperties() const {
  static const std::vector<OVRecordProperty> properties = {
      ovRecordProperty("scriptUUID", &OVScriptResult::scriptUUID_),
      ovRecordProperty("configUUID", &OVScriptResult::configUUID_),
      ovRecordProperty("scriptResult", &OVScriptResult::scriptResult_),
      ovRecordProperty("scriptResultCode", &OVScriptResult::scriptResultCode_),
  };
  return properties;
}
