#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "Beaconer/checkin/OVCommandHandler.h"
#include "foundation/concurrency/OVGroup.h"
#include "foundation/concurrency/OVQueue.h"

// The work of one conversation that runs beside its later exchanges: commands acknowledged
// before their work is done. The conversation ends it on every path, waiting for the work or
// stopping it first, so no work outlives the conversation: the queue's threads are joined when
// this object ends. They start with the first work queued.
class OVCheckinQueue {
 public:
  static constexpr const char* kLabel = "com.orvane.deskhand.checkin.queue";

  OVCheckinQueue();
  // Stops what still runs and waits for it.
  ~OVCheckinQueue();
  OVCheckinQueue(const OVCheckinQueue&) = delete;
  OVCheckinQueue& operator=(const OVCheckinQueue&) = delete;

  // Runs the work of a command of `commandType`; a failure is logged with the command type.
  void async(int32_t commandType, OVCheckinWork work);

  // Waits for the queued work for up to `limit`, then asks what still runs to stop and waits
  // for it to return. True when the work finished within the limit.
  bool finish(std::chrono::nanoseconds limit);

  // Asks the queued work to stop, and work not yet started to skip, then waits for it.
  void cancel();

  // How many threads the queued work has started so far.
  size_t threadCount() const { return queue_ ? queue_->threadCount() : 0; }

 private:
  void waitUntilStopped();

  std::stop_source stop_;
  OVGroup group_;
  std::unique_ptr<OVConcurrentQueue> queue_;
  bool ended_ = false;
};
