// libFuzzer entry point: arbitrary bytes to the readers of the runner files and the package
// registry.
#include <cstdio>
#include <cstdlib>

#include "foundation/platform/OVConsole.h"
#include "fuzz/RunnerFileChecks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The readers log what they refuse; the fuzzer's own output is what matters.
  ovu_setConsoleSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string failure = checkRunnerFileReaders({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
