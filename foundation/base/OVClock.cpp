/*
 * Implements OVClock on the standard library's system and steady clocks, handed out as one shared
 * instance.
 */
#include "foundation/base/OVClock.h"

namespace {

class SystemClock final : public OVClock {
 public:
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::optional<std::chrono::steady_clock::time_point> wakeTimeFor(
      Instant deadline) const override {
    return deadline;
  }
  Observation onChange(std::function<void()>) override { return nullptr; }
};

}  // namespace

OVClock& OVClock::system() {
  // Never deleted, so code running during static destruction can still use it.
  static SystemClock* clock = new SystemClock;
  return *clock;
}
