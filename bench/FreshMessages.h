// Hands out messages that have never been serialised, one per benchmark round.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <vector>

// Our messages memoise their size once computed, so writing the same message again skips a
// walk that every real send pays once. Both sides therefore serialise a fresh message each
// round, from batches made with the timer paused.
template <class T>
class FreshMessages {
 public:
  FreshMessages(benchmark::State& state, std::function<T()> make, size_t batchSize)
      : state_(state), make_(std::move(make)), batchSize_(batchSize) {}

  T& next() {
    if (next_ == items_.size()) refill();
    return items_[next_++];
  }

 private:
  void refill() {
    state_.PauseTiming();
    items_.clear();
    for (size_t i = 0; i < batchSize_; ++i) items_.push_back(make_());
    next_ = 0;
    state_.ResumeTiming();
  }

  benchmark::State& state_;
  std::function<T()> make_;
  size_t batchSize_;
  std::vector<T> items_;
  size_t next_ = 0;
};
