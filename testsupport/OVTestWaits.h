#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string_view>
#include <thread>

// How long a test waits for what it expects to happen soon: a request to arrive, a completion, a
// thread to end. Far beyond what any of them takes, even under the sanitizers; a wait that
// reaches it fails the test with a message, rather than hanging the run until CTest's time-out
// kills it without saying what it waited for.
inline constexpr std::chrono::seconds kOVTestWaitLimit{30};

// Whether `future` became ready within `limit`; a failure names `what` was waited for.
template <class Future>
::testing::AssertionResult ovTestBecomesReady(const Future& future, std::string_view what,
                                              std::chrono::milliseconds limit = kOVTestWaitLimit) {
  if (future.wait_for(limit) == std::future_status::ready) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what;
}

// Whether `condition` came to hold within `limit`, asked every few milliseconds; `onEachTry`
// runs before each question (to move a manual clock, say).
inline ::testing::AssertionResult ovTestEventually(
    const std::function<bool()>& condition, std::string_view what,
    std::chrono::milliseconds limit = kOVTestWaitLimit,
    const std::function<void()>& onEachTry = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (onEachTry) onEachTry();
    if (condition()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
