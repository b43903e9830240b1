#pragma once

#include <filesystem>
#include <fstream>

// Spoils the middle bytes of `file` in place, keeping its size, inode and time of change: what a
// stamp of the file (size, device, inode, time) took as the file it stamped, so that a reader that
// trusts such a stamp is seen not to open the file.
inline void ovTestDamageInPlace(const std::filesystem::path& file) {
  const auto changed = std::filesystem::last_write_time(file);
  const auto size = std::filesystem::file_size(file);
  {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(size / 4));
    for (auto i = size / 4; i < size - size / 4; ++i) io.put('\xff');
  }
  std::filesystem::last_write_time(file, changed);
}
