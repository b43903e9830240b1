// The property-list fuzzer's seeds and every input that once broke its readers, replayed in the
// normal test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "fuzz/PropertyListChecks.h"
#include "fuzz/tests/FuzzInputs.h"

namespace {

namespace fs = std::filesystem;

TEST(PropertyListFuzzInputs, EverySeedIsReadAndWrittenBack) {
  const auto seeds = inputsIn(fs::path(OV_FUZZ_DIR) / "plist_corpus");
  ASSERT_GE(seeds.size(), 4u);
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    bool accepted = false;
    EXPECT_EQ(checkPropertyListReader(contentOf(seed), &accepted), "");
    EXPECT_TRUE(accepted);
  }
}

TEST(PropertyListFuzzInputs, InputsThatOnceFailedPass) {
  for (const auto& input : inputsIn(fs::path(OV_FUZZ_DIR) / "plist_regressions")) {
    SCOPED_TRACE(input.filename().string());
    EXPECT_EQ(checkPropertyListReader(contentOf(input)), "");
  }
}

}  // namespace
