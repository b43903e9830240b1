#include "Beaconer/checkin/OVCheckinQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "foundation/log/OVLog.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVTestWaits.h"

using namespace std::chrono_literals;

namespace {

// Work that runs until it is asked to stop; it tells when it has started.
OVCheckinWork untilStopped(std::promise<void>& started, std::atomic<bool>& sawStop) {
  return [&started, &sawStop](std::stop_token stop, OVError*) {
    started.set_value();
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    sawStop = stopped.wait_for(lock, stop, 60s, [] { return false; }) || stop.stop_requested();
    return true;
  };
}

TEST(OVCheckinQueueTest, FinishWaitsForWorkThatEndsByItself) {
  std::atomic<int> done{0};
  OVCheckinQueue queue;
  for (int i = 0; i < 4; ++i) {
    queue.async(20, [&done](std::stop_token, OVError*) {
      ++done;
      return true;
    });
  }
  EXPECT_TRUE(queue.finish(60s));
  EXPECT_EQ(done, 4);
}

// Past the limit, and on cancel, running work is asked to stop and has returned when the
// call does.
TEST(OVCheckinQueueTest, WorkPastTheLimitOrCancelledIsStoppedAndJoined) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "finish past the limit");
    std::promise<void> started;
    std::atomic<bool> sawStop{false};
    OVCheckinQueue queue;
    queue.async(20, untilStopped(started, sawStop));
    ASSERT_TRUE(ovTestBecomesReady(started.get_future(), "the work to start"));
    if (cancel) {
      queue.cancel();
    } else {
      EXPECT_FALSE(queue.finish(50ms));
    }
    EXPECT_TRUE(sawStop);
  }
}

TEST(OVCheckinQueueTest, AFailureIsLoggedWithTheCommandType) {
  OVConsoleRecorder console;
  OVCheckinQueue queue;
  queue.async(20, [](std::stop_token, OVError* error) {
    ovu_setError(error, "test", 1, "download failed");
    return false;
  });
  queue.finish(60s);
  EXPECT_TRUE(console.contains("Error of async command handling of type 20: download failed"));
}

}  // namespace

// Most conversations queue nothing: they start no thread, whether they finish or are cancelled.
TEST(OVCheckinQueueTest, AConversationThatQueuesNothingStartsNoThread) {
  {
    OVCheckinQueue queue;
    EXPECT_TRUE(queue.finish(1s));
    EXPECT_EQ(queue.threadCount(), 0u);
  }
  {
    OVCheckinQueue queue;
    queue.cancel();
    EXPECT_EQ(queue.threadCount(), 0u);
  }
  const OVCheckinQueue unended;
  EXPECT_EQ(unended.threadCount(), 0u);
  // Work queued starts a thread, which the count sees.
  OVCheckinQueue working;
  working.async(20, [](std::stop_token, OVError*) { return true; });
  EXPECT_EQ(working.threadCount(), 1u);
  EXPECT_TRUE(working.finish(60s));
}
