#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "foundation/concurrency/OVQueue.h"

class OVGroupEntry;

// A group of pending work in place of a dispatch group: work enters it, leaves it when done,
// and a caller can wait until nothing is left. Copies share one group, so blocks may hold it
// beyond the scope that made it.
class OVGroup {
 public:
  OVGroup();

  // One more piece of work; each enter() needs exactly one leave().
  void enter() const;
  void leave() const;

  // An enter() that leaves exactly once: on its leave(), or when the last reference to it
  // ends. Completion callbacks hold it, so the group empties on every path, also when a
  // callback is dropped without being called.
  std::shared_ptr<OVGroupEntry> enterScoped() const;

  // Runs `work` on `queue` as a member of the group; it leaves when `work` returns or throws.
  void async(OVQueue& queue, std::function<void()> work) const;

  // Waits until the group is empty; returns at once when it is.
  void wait() const;
  // As wait(), giving up after `timeout`; true when the group emptied.
  bool waitFor(std::chrono::nanoseconds timeout) const;

  // Submits `work` to `queue` once, as soon as the group is empty (at once when it is now).
  void notify(std::shared_ptr<OVQueue> queue, std::function<void()> work) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class OVGroupEntry {
 public:
  explicit OVGroupEntry(OVGroup group);
  OVGroupEntry(const OVGroupEntry&) = delete;
  OVGroupEntry& operator=(const OVGroupEntry&) = delete;
  ~OVGroupEntry();

  // Leaves the group the first time; later calls do nothing. Safe from any thread.
  void leave();

 private:
  OVGroup group_;
  std::atomic<bool> left_{false};
};
