#pragma once

#include <functional>

// Somewhere to run work later, one block at a time and in the order given: a serial queue in
// the programs, a loop a test pumps by hand in tests. Objects that keep all of their state on
// one executor need no lock around it, and whoever hands work to them chooses the thread
// (Tidewell hands over its user-interface loop for the callbacks it wants there).
class OVExecutor {
 public:
  virtual ~OVExecutor() = default;

  // Runs `work` later, after everything handed over before it; never before returning.
  virtual void async(std::function<void()> work) = 0;

  // True while the executor is running work on the calling thread.
  virtual bool isCurrent() const = 0;
};
