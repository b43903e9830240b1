// libFuzzer entry point: arbitrary bytes to the property-list readers.
#include <cstdio>
#include <cstdlib>

#include "fuzz/PropertyListChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string failure = checkPropertyListReader({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
