#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/base/OVPlistValue.h"

// A program folder described by the Info.plist inside it, in place of an application bundle:
// the programs ship their executables beside one Info.plist that names the client.
class OVBundle {
 public:
  // Reads <folder>/Info.plist; a missing or damaged file gives an empty information dictionary.
  static OVBundle bundleAtFolder(const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return folder_; }
  const OVPlistDictionary& infoDictionary() const { return infoDictionary_; }
  // "CFBundleIdentifier" of the information dictionary; empty when absent or not a string.
  std::string bundleIdentifier() const;

 private:
  std::filesystem::path folder_;
  OVPlistDictionary infoDictionary_;
};

// While one lives, an Info.plist already read is taken as it was, without looking at the file
// again: a short-lived program whose every path is built from the bundle identifier holds one
// for its run, where each lookup would otherwise check the file anew. A read that failed is
// not kept, so the file is read again at the next use.
class OVBundleInfoPin {
 public:
  OVBundleInfoPin();
  ~OVBundleInfoPin();
  // 0 while no pin is held; otherwise a number that stays the same for as long as pins are held
  // without a gap, so that what was worked out from a pinned Info.plist can be kept that long.
  static uint64_t heldStretch();
  OVBundleInfoPin(const OVBundleInfoPin&) = delete;
  OVBundleInfoPin& operator=(const OVBundleInfoPin&) = delete;
};
