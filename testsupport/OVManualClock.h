#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/base/OVClock.h"

// A clock that moves only when a test advances it: time-outs and delays then pass at once and
// at exactly the moment the test chooses. The wall time starts at a fixed date.
class OVManualClock : public OVClock {
 public:
  // Tue 5 Mar 2024 09:07:03 UTC.
  static constexpr std::chrono::seconds kStartWallTime{1709629623};

  OVManualClock() : state_(std::make_shared<State>()) {}

  WallTime wallNow() const override {
    std::lock_guard lock(state_->mutex);
    return WallTime(std::chrono::duration_cast<WallTime::duration>(kStartWallTime)) +
           std::chrono::duration_cast<WallTime::duration>(state_->elapsed);
  }
  Instant now() const override {
    std::lock_guard lock(state_->mutex);
    return Instant() + state_->elapsed;
  }
  std::optional<std::chrono::steady_clock::time_point> wakeTimeFor(Instant) const override {
    return std::nullopt;
  }
  Observation onChange(std::function<void()> observer) override {
    std::lock_guard lock(state_->mutex);
    const uint64_t key = state_->nextKey++;
    state_->observers[key] = std::move(observer);
    return Observation(nullptr, [weak = std::weak_ptr<State>(state_), key](void*) {
      if (auto state = weak.lock()) {
        std::lock_guard unobserve(state->mutex);
        state->observers.erase(key);
      }
    });
  }

  // Moves both times forward by `step` and tells the observers.
  void advance(std::chrono::steady_clock::duration step) {
    std::vector<std::function<void()>> observers;
    {
      std::lock_guard lock(state_->mutex);
      state_->elapsed += step;
      for (const auto& [key, observer] : state_->observers) observers.push_back(observer);
    }
    for (const auto& observer : observers) observer();
  }

 private:
  struct State {
    std::mutex mutex;
    std::chrono::steady_clock::duration elapsed{0};
    uint64_t nextKey = 0;
    std::map<uint64_t, std::function<void()>> observers;
  };
  std::shared_ptr<State> state_;
};
