#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "foundation/base/OVError.h"

// Watches one file for its deletion: the moment the last name of its content goes, whether it
// is removed or replaced by a rename over it (an atomic write). Renaming the file away is not a
// deletion, nor is a change of its content or mode. The watch holds the file without opening
// it for reading or writing, and sees the deletion even while another process keeps the file
// open.
class OVFileDeletionWatch {
 public:
  // Starts watching `file`; `onDeleted` runs once, on a thread of the watch, when the file is
  // deleted. Null with *error when the file cannot be watched (it is missing, or inotify
  // refuses).
  static std::unique_ptr<OVFileDeletionWatch> start(const std::filesystem::path& file,
                                                    std::function<void()> onDeleted,
                                                    OVError* error = nullptr);

  // Stops the watch. Once it returns, `onDeleted` is not running and will not run, except when
  // the watch is ended from `onDeleted` itself, which then simply finishes.
  ~OVFileDeletionWatch();
  OVFileDeletionWatch(const OVFileDeletionWatch&) = delete;
  OVFileDeletionWatch& operator=(const OVFileDeletionWatch&) = delete;

  struct State;

 private:
  explicit OVFileDeletionWatch(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// Watches one name in a folder for new content: a write to the file that closes, a file moved
// or renamed onto the name (an atomic replacement), and the name's removal or renaming away.
// Every change is reported, as long as the watch lives; changes that come together may share
// one report. The folder must exist; the file need not.
class OVFileChangeWatch {
 public:
  // Starts watching `file`; `onChanged` runs on a thread of the watch. Null with *error when
  // the folder cannot be watched (it is missing, or inotify refuses).
  static std::unique_ptr<OVFileChangeWatch> start(const std::filesystem::path& file,
                                                  std::function<void()> onChanged,
                                                  OVError* error = nullptr);

  // Stops the watch. Once it returns, `onChanged` is not running and will not run, except when
  // the watch is ended from `onChanged` itself, which then simply finishes.
  ~OVFileChangeWatch();
  OVFileChangeWatch(const OVFileChangeWatch&) = delete;
  OVFileChangeWatch& operator=(const OVFileChangeWatch&) = delete;

 private:
  explicit OVFileChangeWatch(std::shared_ptr<OVFileDeletionWatch::State> state);

  std::shared_ptr<OVFileDeletionWatch::State> state_;
};
