// The runner-file fuzzer's seeds and every input that once broke one of its readers, replayed in
// the normal test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "foundation/platform/OVConsole.h"
#include "fuzz/RunnerFileChecks.h"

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

class RunnerFileFuzzInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    ovu_setConsoleSink([](std::string_view) {});
  }
  void TearDown() override { ovu_setConsoleSink(nullptr); }
};

TEST_F(RunnerFileFuzzInputs, EverySeedIsReadByOneReader) {
  const auto seeds = inputsIn(fs::path(OV_FUZZ_DIR) / "runner_corpus");
  ASSERT_GE(seeds.size(), 4u);
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    int accepting = 0;
    EXPECT_EQ(checkRunnerFileReaders(contentOf(seed), &accepting), "");
    EXPECT_GE(accepting, 1);
  }
}

TEST_F(RunnerFileFuzzInputs, InputsThatOnceFailedPass) {
  for (const auto& input : inputsIn(fs::path(OV_FUZZ_DIR) / "runner_regressions")) {
    SCOPED_TRACE(input.filename().string());
    EXPECT_EQ(checkRunnerFileReaders(contentOf(input)), "");
  }
}

}  // namespace
