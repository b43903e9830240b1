// Compiled by the build's tests, never linked: with OV_CASE_ignored a caller drops whether
// libcurl could be set up, which must stop the build.
#include "foundation/platform/OVCurl.h"

bool curlIsUsable(OVError* error) {
#if defined(OV_CASE_ignored)
  ovu_curlReady(error);
  return true;
#else
  return ovu_curlReady(error);
#endif
}
