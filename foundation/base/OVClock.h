#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The time as the client's layers read it: the wall clock for time stamps and a monotonic clock
// for intervals (time-outs, delays). Code that waits or times out takes a clock, so that tests
// can drive time by hand (testsupport's OVManualClock) instead of sleeping.
class OVClock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~OVClock() = default;

  // The wall-clock time, for time stamps.
  virtual WallTime wallNow() const = 0;
  // The monotonic time, for intervals.
  virtual Instant now() const = 0;

  // The steady_clock time at which a waiter should look at the clock again to see `deadline`
  // pass, or nothing when only a change of the clock (an advance, see onChange) can bring it
  // nearer.
  virtual std::optional<std::chrono::steady_clock::time_point> wakeTimeFor(
      Instant deadline) const = 0;

  // Calls `observer` whenever the time changes other than by passing (a manual clock's advance),
  // until the returned handle ends. The system clock never calls it.
  using Observation = std::shared_ptr<void>;
  virtual Observation onChange(std::function<void()> observer) = 0;

  // The real clocks of the system.
  static OVClock& system();
};
