#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Where a test server's handler stops until the test lets it go, so that the test can act (kill
// the program, start another) while a program waits for the server's answer.
class OVServerGate {
 public:
  // Which arrivals stop until release(): every one, or only the first (later ones pass at once).
  enum class Holds { EveryArrival, FirstArrival };

  explicit OVServerGate(Holds holds = Holds::EveryArrival) : holds_(holds) {}

  // On the server's thread: tells the test it got here, then waits to be let go.
  void arrive() {
    std::unique_lock lock(mutex_);
    if (reached_ && holds_ == Holds::FirstArrival) return;
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool waitForArrival(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const Holds holds_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};
