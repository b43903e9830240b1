// libFuzzer entry point: arbitrary bytes to the decoders of the server's answers.
#include <cstdio>
#include <cstdlib>

#include "fuzz/AnswerRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string failure = checkAnswerRoundTrips({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
