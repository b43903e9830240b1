#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "foundation/platform/OVFileSystem.h"
#include "testsupport/OVTestHome.h"

// The files of a folder by name, with their bytes: what a test keeps to put the folder back as
// it was, or to change one byte of it, before a launch reads it.
using OVFolderFiles = std::map<std::string, std::string>;

inline OVFolderFiles ovTestFolderFiles(const std::filesystem::path& folder) {
  OVFolderFiles files;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator(folder)) {
    files[entry.path().filename()] = ovTestReadFile(entry.path());
  }
  return files;
}

// The folder holding exactly `files`; false when it could not be made again.
inline bool ovTestRestoreFolderFiles(const std::filesystem::path& folder,
                                     const OVFolderFiles& files) {
  std::filesystem::remove_all(folder);
  if (!ovu_createDirectory(folder)) return false;
  for (const auto& [name, content] : files) ovTestWriteFile(folder / name, content);
  return true;
}
