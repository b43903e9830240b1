#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/platform/OVFileSystem.h"

// Stores a download's body in a staged file and shows it to an observer, each on a thread of its
// own, so that the transfer's thread only receives and decrypts: receiving, writing and hashing a
// large package each take a good part of the time, and one after the other they would add up.
// The body goes over in blocks, at most a few of them ahead of the slower of the two; the file
// and the observer get them in order, and the observer sees a block only once it is stored, so
// what it was shown is what the file holds. The threads start with the first whole block: a
// body smaller than that is stored and shown by finish(), on the caller's thread. Ending the
// writer without finish() waits for the blocks in hand and drops the rest.
class OVDownloadBodyWriter {
 public:
  using Observer = std::function<void(std::string_view bytes)>;

  static constexpr size_t kBlockBytes = 256 * 1024;
  static constexpr size_t kBlocks = 8;

  OVDownloadBodyWriter(OVStagedFile& file, Observer observer);
  ~OVDownloadBodyWriter();
  OVDownloadBodyWriter(const OVDownloadBodyWriter&) = delete;
  OVDownloadBodyWriter& operator=(const OVDownloadBodyWriter&) = delete;

  // Takes the next bytes of the body; waits while the file or the observer is all the blocks
  // behind. False once storing or observing an earlier block failed: the download is then given
  // up.
  bool add(std::string_view bytes);
  // Hands over the last bytes and waits for all to be stored and observed; true when they were.
  bool finish();
  // The system's error of the write that failed, else 0.
  int storeErrno() const;

 private:
  void storeBlocks();
  void observeBlocks();
  bool handOver();  // the block being filled, to the file and the observer
  bool storeAndShowHere();
  uint64_t oldestInUse() const;

  OVStagedFile& file_;
  const Observer observer_;
  // Block n of the body is blocks_[n % kBlocks]; the transfer's thread fills block filled_, and
  // the blocks from the oldest not yet observed (or stored) up to it are the readers'.
  std::array<std::string, kBlocks> blocks_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t filled_ = 0;
  uint64_t stored_ = 0;
  uint64_t observed_ = 0;
  bool ended_ = false;         // no block will follow
  bool storingEnded_ = false;  // the file takes no more blocks
  bool abandoned_ = false;     // what is still queued is not wanted any more
  bool failed_ = false;
  int storeErrno_ = 0;
  bool readersStarted_ = false;  // the transfer's thread's own
  std::thread storer_;
  std::thread observerThread_;
};
