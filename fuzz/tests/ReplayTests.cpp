// The fuzzer's seeds and every input that once broke an answer decoder, replayed in the normal
// test run so that a fixed fault stays fixed without running the fuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "fuzz/AnswerRoundTrip.h"
#include "fuzz/tests/FuzzInputs.h"

namespace {

namespace fs = std::filesystem;

TEST(AnswerFuzzInputs, EverySeedIsAnAnswerThatRoundTrips) {
  const auto seeds = inputsIn(fs::path(OV_FUZZ_DIR) / "corpus");
  ASSERT_GE(seeds.size(), 4u);
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    const auto bytes = contentOf(seed);
    EXPECT_GE(countDecodersAccepting(bytes), 1);
    EXPECT_EQ(checkAnswerRoundTrips(bytes), "");
  }
}

TEST(AnswerFuzzInputs, InputsThatOnceFailedPass) {
  for (const auto& input : inputsIn(fs::path(OV_FUZZ_DIR) / "regressions")) {
    SCOPED_TRACE(input.filename().string());
    EXPECT_EQ(checkAnswerRoundTrips(contentOf(input)), "");
  }
}

}  // namespace
