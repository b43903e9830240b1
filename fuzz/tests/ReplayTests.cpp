// The fuzzer's seeds and every input that once broke an answer decoder, replayed in the normal
// test run so that a fixed fault stays fixed without running the fuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/AnswerRoundTrip.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsIn(const fs::path& folder) {
  std::vector<fs::path> inputs;
  if (!fs::is_directory(folder)) return inputs;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() != ".md")
      inputs.push_back(entry.path());
  }
  return inputs;
}

std::vector<uint8_t> contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
