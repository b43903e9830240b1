// libFuzzer entry point: arbitrary bytes to the stored records, the script payload and signed
// data readers, the web-login callback parser and the terms-of-service answer check.
#include <cstdio>
#include <cstdlib>

#include "foundation/platform/OVConsole.h"
#include "fuzz/ClientInputChecks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The readers log what they refuse; the fuzzer's own output is what matters.
  ovu_setConsoleSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string failure = checkClientInput({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
