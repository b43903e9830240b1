#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

// Runs `work` on a thread of its own and tells whether it finished within `limit`. When it did
// not (it blocks on something the test set up), `unblock` is called so that the thread ends
// before the test does, and the test can fail instead of hanging.
inline bool ovTestFinishesWithin(std::chrono::milliseconds limit, const std::function<void()>& work,
                                 const std::function<void()>& unblock) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread runner([&] {
    work();
    done.set_value();
  });
  bool inTime = finished.wait_for(limit) == std::future_status::ready;
  if (!inTime) unblock();
  runner.join();
  return inTime;
}
