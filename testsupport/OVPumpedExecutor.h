#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/concurrency/OVExecutor.h"

// An executor that runs nothing until the test pumps it, on the test's own thread: the test
// decides exactly when handed-over work happens and sees every step in between. Work may be
// handed over from any thread.
class OVPumpedExecutor : public OVExecutor {
 public:
  void async(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(work));
  }

  bool isCurrent() const override {
    std::lock_guard lock(mutex_);
    return pumping_ && pumpingThread_ == std::this_thread::get_id();
  }

  // Runs the oldest pending block, if any; true when one ran.
  bool runOne() {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty() || pumping_) return false;
      work = std::move(pending_.front());
      pending_.pop_front();
      pumping_ = true;
      pumpingThread_ = std::this_thread::get_id();
    }
    struct Finish {
      OVPumpedExecutor& executor;
      ~Finish() {
        std::lock_guard lock(executor.mutex_);
        executor.pumping_ = false;
      }
    } finish{*this};
    work();
    return true;
  }

  // Runs pending blocks, including those they hand over, until none is left; the number run.
  size_t runPending() {
    size_t count = 0;
    while (runOne()) ++count;
    return count;
  }

  size_t pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  bool pumping_ = false;
  std::thread::id pumpingThread_;
};
