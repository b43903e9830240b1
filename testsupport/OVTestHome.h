#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/base/OVSettings.h"
#include "foundation/platform/OVConsole.h"

// A home folder of its own for one test, removed with everything below it when the test ends.
// Its settings put the data and config roots below it and name the client through an
// Info.plist in <home>/bundle, which stands for the folder of the programs.
class OVTestHome {
 public:
  static constexpr const char* kBundleIdentifier = "com.orvane.tidewell";

  OVTestHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovtest.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    home_ = std::filesystem::canonical(pattern);
    settings_ = settingsAt(home_);
    writeInfoPlist(settings_.mainBundleFolder, kBundleIdentifier);
  }
  OVTestHome(const OVTestHome&) = delete;
  OVTestHome& operator=(const OVTestHome&) = delete;
  ~OVTestHome() {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  // The settings of the test home at `home`: what a program the test starts in it finds.
  static OVSettings settingsAt(const std::filesystem::path& home) {
    OVSettingsEnvironment environment;
    environment.home = home;
    environment.executableFolder = home / "bundle";
    environment.programName = "Tidewell";
    environment.userName = "tester";
    OVSettings settings = OVSettings::defaultsFrom(environment);
    settings.fallbackBundleFolder = home / "Tidewell.app";
    return settings;
  }

  const std::filesystem::path& path() const { return home_; }
  OVSettings& settings() { return settings_; }
  const OVSettings& settings() const { return settings_; }
  std::filesystem::path dataFolder() const { return settings_.dataRoot / kBundleIdentifier; }

  // Writes an Info.plist naming `identifier` into `folder`; an empty identifier writes none.
  static void writeInfoPlist(const std::filesystem::path& folder, const std::string& identifier) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << (identifier.empty() ? ""
                               : "<key>CFBundleIdentifier</key><string>" + identifier + "</string>")
        << "</dict></plist>\n";
  }

 private:
  std::filesystem::path home_;
  OVSettings settings_;
};

// Collects console lines instead of writing them to standard error, while it lives.
class OVConsoleRecorder {
 public:
  OVConsoleRecorder() {
    ovu_setConsoleSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  OVConsoleRecorder(const OVConsoleRecorder&) = delete;
  OVConsoleRecorder& operator=(const OVConsoleRecorder&) = delete;
  ~OVConsoleRecorder() { ovu_setConsoleSink(nullptr); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& fragment) const {
    for (const std::string& line : lines()) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  size_t count(const std::string& fragment) const {
    size_t found = 0;
    for (const std::string& line : lines()) found += line.find(fragment) != std::string::npos;
    return found;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The whole content of a file, or "" when it cannot be read.
inline std::string ovTestReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void ovTestWriteFile(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}
