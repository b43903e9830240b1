/*
 * Passes a download's body from the filling thread to a storing and an observing thread through a
 * ring of blocks. Three counters that only grow, guarded by one mutex, say how far each thread has
 * come, while the bytes themselves are copied, written and shown outside it. Filling waits while
 * the ring is full, and observing waits for storing. The end travels the same way: the storer
 * drains what was filled, then the observer drains what was stored.
 */
#include "foundation/net/OVDownloadBodyWriter.h"

#include <algorithm>
#include <cerrno>
#include <utility>

OVDownloadBodyWriter::OVDownloadBodyWriter(OVStagedFile& file, Observer observer)
    : file_(file), observer_(std::move(observer)) {}

OVDownloadBodyWriter::~OVDownloadBodyWriter() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    abandoned_ = true;
    // This flag stops the storer and abandoned_ the observer, each after the block in its hands.
    // Setting them under the mutex keeps them from falling between a reader's check and its sleep,
    // where the wake-up would be lost and the join would hang.
    failed_ = true;
  }
  changed_.notify_all();
  if (storer_.joinable()) storer_.join();
  if (observerThread_.joinable()) observerThread_.join();
}

// Needs the mutex held. Without an observer observed_ stays 0, and counting it would stop the
// filling thread for good at the eighth block.
uint64_t OVDownloadBodyWriter::oldestInUse() const {
  return observer_ ? std::min(stored_, observed_) : stored_;
}

bool OVDownloadBodyWriter::add(std::string_view bytes) {
  while (!bytes.empty()) {
    std::string& block = blocks_[filled_ % kBlocks];
    const size_t taken = std::min(bytes.size(), kBlockBytes - block.size());
    // Grown as the body needs, never past a block: most packages are small.
    if (block.size() + taken > block.capacity()) {
      block.reserve(std::min(kBlockBytes, std::max(block.size() + taken, 2 * block.capacity())));
    }
    block.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    if (block.size() == kBlockBytes && !handOver()) return false;
  }
  std::lock_guard lock(mutex_);
  return !failed_;
}

bool OVDownloadBodyWriter::handOver() {
  if (!readersStarted_) {
    readersStarted_ = true;
    storer_ = std::thread([this] { storeBlocks(); });
    if (observer_) observerThread_ = std::thread([this] { observeBlocks(); });
  }
  std::unique_lock lock(mutex_);
  if (failed_) return false;
  // Once filled_ is 8, the next block would reuse slot 0. With nothing stored yet, 8 - 0 is not
  // below 8, so the caller waits.
  ++filled_;
  changed_.notify_all();
  // The next block is free once both readers are past it.
  changed_.wait(lock, [this] { return filled_ - oldestInUse() < kBlocks || failed_; });
  if (failed_) return false;
  blocks_[filled_ % kBlocks].clear();
  return true;
}

bool OVDownloadBodyWriter::finish() {
  if (!readersStarted_) return storeAndShowHere();
  // A body of 600 KiB leaves 88 KiB here after two whole blocks. The result can be dropped because
  // failed_ is read after the joins.
  if (!blocks_[filled_ % kBlocks].empty()) handOver();
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
  if (storer_.joinable()) storer_.join();
  if (observerThread_.joinable()) observerThread_.join();
  std::lock_guard lock(mutex_);
  return !failed_;
}

// A body smaller than a block is not worth a thread: it is stored and shown by the caller.
bool OVDownloadBodyWriter::storeAndShowHere() {
  const std::string& body = blocks_[0];
  bool done = true;
  int failure = 0;
  if (!body.empty()) {
    done = file_.append(body);
    if (!done) failure = errno;
  }
  if (done && !body.empty() && observer_) {
    try {
      observer_(body);
    } catch (...) {
      done = false;
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  if (!done) {
    failed_ = true;
    storeErrno_ = failure;
  }
  return !failed_;
}

int OVDownloadBodyWriter::storeErrno() const {
  std::lock_guard lock(mutex_);
  return storeErrno_;
}

void OVDownloadBodyWriter::storeBlocks() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stored_ < filled_ || ended_ || failed_; });
    if (failed_ || stored_ == filled_) break;
    // Read without the lock: the filling thread leaves this slot alone until stored_ has passed
    // it.
    const std::string& block = blocks_[stored_ % kBlocks];
    lock.unlock();
    const bool written = file_.append(block);
    // Taken before locking again, which could change errno.
    const int failure = written ? 0 : errno;
    lock.lock();
    if (!written) {
      failed_ = true;
      storeErrno_ = failure;
      break;
    }
    ++stored_;
    changed_.notify_all();
  }
  // Set on every way out, or the observer would wait forever for another block.
  storingEnded_ = true;
  lock.unlock();
  changed_.notify_all();
}

void OVDownloadBodyWriter::observeBlocks() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return observed_ < stored_ || storingEnded_ || abandoned_; });
    // After a failed write, the blocks stored before it are still shown.
    if (abandoned_ || observed_ == stored_) break;
    const std::string& block = blocks_[observed_ % kBlocks];
    lock.unlock();
    bool shown = true;
    try {
      observer_(block);
    } catch (...) {
      // An exception leaving the thread's function would end the whole program, so it becomes a
      // failure that sets no system error.
      shown = false;
    }
    lock.lock();
    if (!shown) {
      failed_ = true;
      abandoned_ = true;
      break;
    }
    ++observed_;
    changed_.notify_all();
  }
  lock.unlock();
  changed_.notify_all();
}
