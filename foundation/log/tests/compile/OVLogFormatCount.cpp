// Compiled by the build's tests, never linked: every log call below is correct unless one of
// the OV_CASE_ macros plants a format whose placeholders and arguments differ in number, which
// must stop the build.
#include <string>

#include "foundation/log/OVLog.h"

void logsWithTheRightCount(int number, const std::string& name, std::string_view readAtRunTime) {
  OVLog::log(OVLogLevelError, "no argument, 100%% sure");
  OVLog::log(OVLogLevelError, "%@ of %@", number, name);
  OVLog::log(OVLogLevelError, OVLogUncheckedFormat{readAtRunTime}, number);
#if defined(OV_CASE_too_few_arguments)
  OVLog::log(OVLogLevelError, "%@ of %@", number);
#elif defined(OV_CASE_too_many_arguments)
  OVLog::log(OVLogLevelError, "%@ of", number, name);
#elif defined(OV_CASE_escaped_percent_is_no_placeholder)
  OVLog::log(OVLogLevelError, "%%@ done", number);
#elif defined(OV_CASE_format_not_known_when_compiling)
  OVLog::log(OVLogLevelError, readAtRunTime, number);
#endif
}
