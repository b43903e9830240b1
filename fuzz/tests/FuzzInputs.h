#pragma once

// The committed inputs of a fuzzer, read back by the replay tests of every build.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// The input files of `folder` (its notes, *.md, left out); none when it does not exist.
inline std::vector<std::filesystem::path> inputsIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> inputs;
  if (!std::filesystem::is_directory(folder)) return inputs;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() != ".md")
      inputs.push_back(entry.path());
  }
  return inputs;
}

inline std::vector<uint8_t> contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
