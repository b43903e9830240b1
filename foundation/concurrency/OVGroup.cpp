/*
 * A count of pending work, kept under a mutex, drives everything here. Entering raises it and
 * leaving lowers it; the leave that reaches zero wakes the blocked waiters and submits the stored
 * notifications to their queues. Work given to a queue is tied to an entry object, whose atomic
 * flag turns repeated leaves into one.
 */
#include "foundation/concurrency/OVGroup.h"

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

struct OVGroup::State {
  std::mutex mutex;
  std::condition_variable empty;
  long count = 0;
  std::vector<std::pair<std::shared_ptr<OVQueue>, std::function<void()>>> notifications;
};

OVGroup::OVGroup() : state_(std::make_shared<State>()) {}

void OVGroup::enter() const {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

void OVGroup::leave() const {
  std::vector<std::pair<std::shared_ptr<OVQueue>, std::function<void()>>> due;
  {
    std::lock_guard lock(state_->mutex);
    // A leave without its enter is a fault of the caller; the count must never go negative.
    assert(state_->count > 0);
    if (state_->count == 0) return;
    if (--state_->count > 0) return;
    // Swapping empties the stored list under the lock, so a later round of enter and leave cannot
    // submit the same notifications again.
    due.swap(state_->notifications);
    state_->empty.notify_all();
  }
  for (auto& [queue, work] : due) queue->async(std::move(work));
}

std::shared_ptr<OVGroupEntry> OVGroup::enterScoped() const {
  return std::make_shared<OVGroupEntry>(*this);
}

void OVGroup::async(OVQueue& queue, std::function<void()> work) const {
  std::shared_ptr<OVGroupEntry> entry = enterScoped();
  queue.async([entry, work = std::move(work)] {
    struct LeaveOnExit {
      OVGroupEntry& entry;
      // Runs on return and on unwinding, so waiters need not wait for the queue to destroy the
      // block.
      ~LeaveOnExit() { entry.leave(); }
    } leaveOnExit{*entry};
    work();
  });
}

void OVGroup::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->empty.wait(lock, [&] { return state_->count == 0; });
}

bool OVGroup::waitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->empty.wait_for(lock, timeout, [&] { return state_->count == 0; });
}

void OVGroup::notify(std::shared_ptr<OVQueue> queue, std::function<void()> work) const {
  {
    std::lock_guard lock(state_->mutex);
    // Checking and storing under one lock keeps the last leave from slipping in between, which
    // would strand the notification.
    if (state_->count > 0) {
      state_->notifications.emplace_back(std::move(queue), std::move(work));
      return;
    }
  }
  queue->async(std::move(work));
}

OVGroupEntry::OVGroupEntry(OVGroup group) : group_(std::move(group)) { group_.enter(); }

OVGroupEntry::~OVGroupEntry() { leave(); }

void OVGroupEntry::leave() {
  // The exchange returns the old value, so of two racing calls just one sees false and lowers the
  // count.
  if (!left_.exchange(true)) group_.leave();
}
