// The property-list fuzzer's seeds and every input that once broke its readers, replayed in the
// normal test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/PropertyListChecks.h"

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
