#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/platform/OVFileSystem.h"

// Stores a download's body in a staged file and shows it to an observer on a thread of its own,
// so that the transfer's thread only receives and decrypts: writing and hashing a large package
// take about as long as receiving it, and one after the other they would take twice as long.
// The body goes over in blocks, at most a few of them ahead of the writer; the file and the
// observer get them in order. Ending the writer without finish() waits for the block in hand
// and drops the rest.
class OVDownloadBodyWriter {
 public:
  using Observer = std::function<void(std::string_view bytes)>;

  static constexpr size_t kBlockBytes = 256 * 1024;
  static constexpr size_t kBlocks = 8;

  OVDownloadBodyWriter(OVStagedFile& file, Observer observer);
  ~OVDownloadBodyWriter();
  OVDownloadBodyWriter(const OVDownloadBodyWriter&) = delete;
  OVDownloadBodyWriter& operator=(const OVDownloadBodyWriter&) = delete;

  // Takes the next bytes of the body; waits while the writer is all the blocks behind. False
  // once storing or observing an earlier block failed: the download is then given up.
  bool add(std::string_view bytes);
  // Hands over the last bytes and waits for all to be stored and observed; true when they were.
  bool finish();
  // The system's error of the write that failed, else 0.
  int storeErrno() const;

 private:
  void writeBlocks();
  void handOver();  // the block being filled, to the writer

  OVStagedFile& file_;
  const Observer observer_;
  mutable std::mutex mutex_;
  std::condition_variable blockFilled_;  // or the body ended
  std::condition_variable blockFreed_;
  std::deque<std::string> filled_;  // in order, oldest first
  std::vector<std::string> free_;
  std::string filling_;
  bool ended_ = false;
  bool failed_ = false;
  int storeErrno_ = 0;
  std::thread writer_;
};
