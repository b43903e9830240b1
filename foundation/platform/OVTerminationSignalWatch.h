#pragma once

#include "foundation/base/OVError.h"
#include "foundation/platform/OVFileDescriptor.h"

// SIGTERM (the session's end at logout) and SIGINT turned into something an event loop can
// watch, so that a program ends through its normal quit and its clean-up runs. The watch lasts
// as long as the loop that takes its signals: after it, a signal ends the process as usual.
class OVTerminationSignalWatch {
 public:
  // From here on, SIGTERM and SIGINT no longer end the process by themselves: each makes
  // descriptor() (non-blocking) readable instead. Without a watch (*error filled, the object
  // false) they keep their default action. One watch at a time in a process.
  explicit OVTerminationSignalWatch(OVError* error = nullptr);
  // Gives both signals their default action back; a signal not yet taken is dropped.
  ~OVTerminationSignalWatch();
  OVTerminationSignalWatch(const OVTerminationSignalWatch&) = delete;
  OVTerminationSignalWatch& operator=(const OVTerminationSignalWatch&) = delete;

  explicit operator bool() const { return output_.valid(); }
  int descriptor() const { return output_.get(); }

  // The signal that made descriptor() readable, taken from it; 0 when none waits.
  int takeSignal();

 private:
  OVFileDescriptor output_;
  OVFileDescriptor input_;
};
