// The client-input fuzzer's seeds and every input that once broke one of its readers, replayed
// in the normal test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <vector>

#include "foundation/platform/OVConsole.h"
#include "fuzz/ClientInputChecks.h"
#include "fuzz/tests/FuzzInputs.h"

namespace {

namespace fs = std::filesystem;

class ClientInputFuzzInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    ovu_setConsoleSink([](std::string_view) {});
  }
  // Runs after a failed ASSERT too, so the silent sink does not outlast the test that set it.
  void TearDown() override { ovu_setConsoleSink(nullptr); }
};

TEST_F(ClientInputFuzzInputs, EverySeedIsAcceptedAndEveryReaderHasSeeds) {
  const auto seeds = inputsIn(fs::path(OV_FUZZ_DIR) / "input_corpus");
  std::set<int> readersSeeded;
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    const std::vector<uint8_t> bytes = contentOf(seed);
    // Guards bytes[0] below; an empty seed ends the whole test here, leaving later seeds
    // unchecked.
    ASSERT_FALSE(bytes.empty());
    bool accepted = false;
    EXPECT_EQ(checkClientInput(bytes, &accepted), "");
    EXPECT_TRUE(accepted);
    // The first byte modulo the reader count picks the reader credited: with 5 readers, a first
    // byte of 7 counts for reader 2.
    readersSeeded.insert(bytes[0] % kOVClientInputReaderCount);
  }
  // A missing corpus folder fails here, since inputsIn then answers no seeds and the set stays
  // empty.
  EXPECT_EQ(readersSeeded.size(), static_cast<size_t>(kOVClientInputReaderCount));
}

TEST_F(ClientInputFuzzInputs, InputsThatOnceFailedPass) {
  for (const auto& input : inputsIn(fs::path(OV_FUZZ_DIR) / "input_regressions")) {
    SCOPED_TRACE(input.filename().string());
    EXPECT_EQ(checkClientInput(contentOf(input)), "");
  }
}

}  // namespace
