// Compiled by the build's tests, never linked: every format below is correct unless one of the
// OV_CASE_ macros plants a format whose placeholders and arguments differ in number, which must
// stop the build.
#include <string>
#include <string_view>

#include "foundation/base/OVFormat.h"

std::string formatsWithTheRightCount(int number, const std::string& name,
                                     std::string_view readAtRunTime) {
  std::string text = ovu_format("no argument, 100%% sure");
  text += ovu_format("%@ of %@", number, name);
  text += ovu_format(OVUncheckedFormat{readAtRunTime}, number);
#if defined(OV_CASE_too_few_arguments)
  text += ovu_format("%@ of %@", number);
#elif defined(OV_CASE_too_many_arguments)
  text += ovu_format("%@ of", number, name);
#elif defined(OV_CASE_escaped_percent_is_no_placeholder)
  text += ovu_format("%%@ done", number);
#elif defined(OV_CASE_format_not_known_when_compiling)
  text += ovu_format(readAtRunTime, number);
#endif
  return text;
}
