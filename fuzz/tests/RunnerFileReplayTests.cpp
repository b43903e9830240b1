// The runner-file fuzzer's seeds and every input that once broke one of its readers, replayed in
// the normal test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "foundation/platform/OVConsole.h"
#include "fuzz/RunnerFileChecks.h"
#include "fuzz/tests/FuzzInputs.h"

namespace {

namespace fs = std::filesystem;

class RunnerFileFuzzInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    ovu_setConsoleSink([](std::string_view) {});
  }
  void TearDown() override { ovu_setConsoleSink(nullptr); }
};

TEST_F(RunnerFileFuzzInputs, EverySeedIsReadByOneReader) {
  const auto seeds = inputsIn(fs::path(OV_FUZZ_DIR) / "runner_corpus");
  // inputsIn answers an empty list for a missing folder, so without this minimum the loop would
  // pass having checked nothing.
  ASSERT_GE(seeds.size(), 4u);
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    int accepting = 0;
    EXPECT_EQ(checkRunnerFileReaders(contentOf(seed), &accepting), "");
    // One seed is offered to all the readers, so the count may exceed one; zero means that none of
    // them accepted it.
    EXPECT_GE(accepting, 1);
  }
}

TEST_F(RunnerFileFuzzInputs, InputsThatOnceFailedPass) {
  for (const auto& input : inputsIn(fs::path(OV_FUZZ_DIR) / "runner_regressions")) {
    SCOPED_TRACE(input.filename().string());
    // No count is asked for, because these inputs may be refused by every reader; only a non-empty
    // failure text fails the test.
    EXPECT_EQ(checkRunnerFileReaders(contentOf(input)), "");
  }
}

}  // namespace
