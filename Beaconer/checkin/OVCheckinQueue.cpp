#include "Beaconer/checkin/OVCheckinQueue.h"

#include <cassert>

#include "foundation/log/OVLog.h"

OVCheckinQueue::OVCheckinQueue() = default;

OVCheckinQueue::~OVCheckinQueue() {
  if (!ended_) cancel();
}

void OVCheckinQueue::async(int32_t commandType, OVCheckinWork work) {
  assert(!ended_ && "work queued after the conversation ended");
  // Most conversations acknowledge no command before its work is done: their queue's threads
  // would only be started and joined.
  if (!queue_) queue_ = std::make_unique<OVConcurrentQueue>(kLabel);
  group_.async(*queue_, [stop = stop_.get_token(), commandType, work = std::move(work)] {
    if (stop.stop_requested()) return;
    OVError error;
    if (!work(stop, &error)) {
      OVLog::log(OVLogLevelError, "Error of async command handling of type %@: %@", commandType,
                 error.description);
    }
  });
}

bool OVCheckinQueue::finish(std::chrono::nanoseconds limit) {
  const bool finished = group_.waitFor(limit);
  if (!finished) {
    OVLog::log(OVLogLevelError, "The check-in work did not finish within %@ s; stopping it",
               std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    stop_.request_stop();
  }
  waitUntilStopped();
  return finished;
}

void OVCheckinQueue::cancel() {
  stop_.request_stop();
  waitUntilStopped();
}

// Work asked to stop returns soon, so this wait ends; the queue's threads are then joined.
void OVCheckinQueue::waitUntilStopped() {
  group_.wait();
  queue_.reset();
  ended_ = true;
}
