/*
 * Builds a counting semaphore from a mutex, a condition variable and a count that is raised by a
 * signal and lowered by a successful wait.
 */
#include "foundation/concurrency/OVSemaphore.h"

#include <condition_variable>
#include <mutex>

struct OVSemaphore::State {
  std::mutex mutex;
  std::condition_variable available;
  long count = 0;
};

OVSemaphore::OVSemaphore(long value) : state_(std::make_shared<State>()) { state_->count = value; }

void OVSemaphore::signal() const {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
  state_->available.notify_one();
}

void OVSemaphore::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->available.wait(lock, [&] { return state_->count > 0; });
  --state_->count;
}

bool OVSemaphore::waitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // A time-out leaves the count untouched, so a signal that comes later is kept for the next wait.
  if (!state_->available.wait_for(lock, timeout, [&] { return state_->count > 0; })) {
    return false;
  }
  --state_->count;
  return true;
}
