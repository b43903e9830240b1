// Hands out messages that have never been serialised, one per benchmark round, each of the
// next variant of its sample in turn.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

// Our messages memoise their size once computed, so writing the same message again skips a
// walk that every real send pays once. Both sides therefore serialise a fresh message each
// round, from batches made with the timer paused.
template <class T>
class FreshMessages {
 public:
  // `make(n)` makes a message of variant n, for n below `variants`.
  FreshMessages(benchmark::State& state, std::function<T(size_t)> make, size_t variants,
                size_t batchSize)
      : state_(state), make_(std::move(make)), variants_(variants), batchSize_(batchSize) {}

  T& next() {
    if (next_ == items_.size()) refill();
    variant_ = items_[next_].second;
    return items_[next_++].first;
  }
  // The variant of the message next() handed out last.
  size_t variant() const { return variant_; }

 private:
  void refill() {
    state_.PauseTiming();
    items_.clear();
    for (size_t i = 0; i < batchSize_; ++i) {
      items_.emplace_back(make_(made_ % variants_), made_ % variants_);
      ++made_;
    }
    next_ = 0;
    state_.ResumeTiming();
  }

  benchmark::State& state_;
  std::function<T(size_t)> make_;
  size_t variants_;
  size_t batchSize_;
  std::vector<std::pair<T, size_t>> items_;
  size_t next_ = 0;
  size_t made_ = 0;
  size_t variant_ = 0;
};
