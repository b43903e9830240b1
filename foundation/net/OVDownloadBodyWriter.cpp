#include "foundation/net/OVDownloadBodyWriter.h"

#include <cerrno>
#include <utility>

OVDownloadBodyWriter::OVDownloadBodyWriter(OVStagedFile& file, Observer observer)
    : file_(file), observer_(std::move(observer)) {
  free_.resize(kBlocks - 1);
  for (std::string& block : free_) block.reserve(kBlockBytes);
  filling_.reserve(kBlockBytes);
  writer_ = std::thread([this] { writeBlocks(); });
}

OVDownloadBodyWriter::~OVDownloadBodyWriter() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    failed_ = true;  // what is still queued is not wanted any more
  }
  blockFilled_.notify_one();
  if (writer_.joinable()) writer_.join();
}

bool OVDownloadBodyWriter::add(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t taken = std::min(bytes.size(), kBlockBytes - filling_.size());
    filling_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    if (filling_.size() == kBlockBytes) handOver();
  }
  std::lock_guard lock(mutex_);
  return !failed_;
}

void OVDownloadBodyWriter::handOver() {
  std::unique_lock lock(mutex_);
  blockFreed_.wait(lock, [this] { return !free_.empty() || failed_; });
  if (failed_) {
    filling_.clear();
    return;
  }
  filled_.push_back(std::move(filling_));
  filling_ = std::move(free_.back());
  free_.pop_back();
  filling_.clear();
  lock.unlock();
  blockFilled_.notify_one();
}

bool OVDownloadBodyWriter::finish() {
  if (!filling_.empty()) handOver();
  std::unique_lock lock(mutex_);
  ended_ = true;
  lock.unlock();
  blockFilled_.notify_one();
  if (writer_.joinable()) writer_.join();
  lock.lock();
  return !failed_;
}

int OVDownloadBodyWriter::storeErrno() const {
  std::lock_guard lock(mutex_);
  return storeErrno_;
}

void OVDownloadBodyWriter::writeBlocks() {
  std::unique_lock lock(mutex_);
  for (;;) {
    blockFilled_.wait(lock, [this] { return !filled_.empty() || ended_; });
    if (filled_.empty() || failed_) return;
    std::string block = std::move(filled_.front());
    filled_.pop_front();
    lock.unlock();
    int failure = 0;
    bool stored = file_.append(block);
    if (!stored) failure = errno;
    if (stored && observer_) {
      try {
        observer_(block);
      } catch (...) {
        stored = false;
      }
    }
    lock.lock();
    if (!stored) {
      failed_ = true;
      storeErrno_ = failure;
    }
    free_.push_back(std::move(block));
    blockFreed_.notify_one();
  }
}
