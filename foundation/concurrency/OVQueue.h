#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/OVClock.h"
#include "foundation/concurrency/OVExecutor.h"

// Work queues in place of dispatch queues. A queue owns its threads; every block submitted to it
// runs exactly once, also when the queue object ends first: its destructor lets the threads run
// everything already submitted (and due) before they stop. An exception escaping a block is written
// to the console and the queue goes on with the next block.
class OVQueue {
 public:
  OVQueue(const OVQueue&) = delete;
  OVQueue& operator=(const OVQueue&) = delete;
  virtual ~OVQueue();

  const std::string& label() const { return label_; }

  // Runs `work` later on one of the queue's threads.
  void async(std::function<void()> work);

  // Runs `work` on the queue once `delay` has passed on `clock` (which must outlive the work),
  // after the work already due. Work whose time has not come when the queue ends is dropped,
  // never run early.
  void asyncAfter(std::chrono::steady_clock::duration delay, std::function<void()> work,
                  OVClock& clock = OVClock::system());

  // Runs `work` on the queue and returns once it has run; an exception it throws is rethrown
  // here. Called on one of the queue's own threads it runs `work` at once, since waiting for
  // the queue from inside it would never end.
  void sync(const std::function<void()>& work);

  // True on one of the queue's own threads.
  bool isCurrent() const;

  // How many threads the queue has started, and how many of them wait for work now: what a test
  // reads of this queue's own threads, whatever other threads the process runs.
  size_t threadCount() const;
  size_t waitingThreadCount() const;

  struct State;

 protected:
  OVQueue(std::string label, unsigned threadCount);

 private:
  // Starts one more thread, up to the queue's width, when `wanted`. Under the state's mutex.
  void startThreadLocked(bool wanted);

  std::string label_;
  std::shared_ptr<State> state_;
  const unsigned width_;
  // Started as work comes, up to `width_`; changed under the state's mutex.
  std::vector<std::thread> threads_;
};

// Runs one block at a time, in the order they were submitted.
class OVSerialQueue : public OVQueue, public OVExecutor {
 public:
  explicit OVSerialQueue(std::string label) : OVQueue(std::move(label), 1) {}

  void async(std::function<void()> work) override { OVQueue::async(std::move(work)); }
  bool isCurrent() const override { return OVQueue::isCurrent(); }
};

// Runs up to `width` blocks at once (by default one per processor, at least two), started in
// the order they were submitted. Its threads start as work comes that no waiting thread takes.
class OVConcurrentQueue : public OVQueue {
 public:
  explicit OVConcurrentQueue(std::string label, unsigned width = 0);
};
