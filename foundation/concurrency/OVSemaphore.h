#pragma once

#include <chrono>
#include <memory>

// A counting semaphore in place of a dispatch semaphore. Copies share one semaphore, so a
// callback may hold it and signal after the waiter has given up on a time-out.
class OVSemaphore {
 public:
  explicit OVSemaphore(long value = 0);

  // Adds one to the count, waking one waiter.
  void signal() const;
  // Waits until the count is above zero and takes one.
  void wait() const;
  // As wait(), giving up after `timeout`; true when one was taken.
  bool waitFor(std::chrono::nanoseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};
