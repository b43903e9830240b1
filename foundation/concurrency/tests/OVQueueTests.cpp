#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/concurrency/OVGroup.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/concurrency/OVSemaphore.h"
#include "foundation/concurrency/tests/Patience.h"
#include "testsupport/OVManualClock.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVTestWaits.h"

using namespace std::chrono_literals;

namespace {

// Counts how often each of `count` blocks ran.
struct RunCounter {
  explicit RunCounter(size_t count) : runs(count) {}
  void ran(size_t index) { runs[index].fetch_add(1); }
  bool eachRanOnce() const {
    for (const auto& run : runs) {
      if (run.load() != 1) return false;
    }
    return true;
  }
  std::vector<std::atomic<int>> runs;
};

}  // namespace

TEST(OVSerialQueue, RunsBlocksOneAtATimeInSubmissionOrder) {
  OVSerialQueue queue("test.serial");
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  OVGroup group;
  for (int i = 0; i < 500; ++i) {
    group.async(queue, [&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  ASSERT_TRUE(group.waitFor(kPatience));
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
}

TEST(OVSerialQueue, ServesAsAnExecutorRunningOnItsOwnThread) {
  OVSerialQueue queue("test.executor");
  OVExecutor& executor = queue;
  std::vector<int> order;
  std::vector<bool> current;
  OVGroup group;
  for (int i = 0; i < 3; ++i) {
    auto entry = group.enterScoped();
    executor.async([&, i, entry] {
      order.push_back(i);
      current.push_back(executor.isCurrent());
      entry->leave();
    });
  }
  ASSERT_TRUE(group.waitFor(kPatience));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(current, (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(executor.isCurrent());
}

TEST(OVConcurrentQueue, RunsBlocksAtOnceUpToItsWidth) {
  OVConcurrentQueue queue("test.concurrent", 4);
  std::mutex mutex;
  std::condition_variable allArrived;
  int arrived = 0;
  OVGroup group;
  // Each block waits for all four: this finishes only when four run at the same time.
  for (int i = 0; i < 4; ++i) {
    group.async(queue, [&] {
      std::unique_lock lock(mutex);
      ++arrived;
      allArrived.notify_all();
      allArrived.wait_for(lock, kPatience, [&] { return arrived == 4; });
    });
  }
  ASSERT_TRUE(group.waitFor(kPatience));
  EXPECT_EQ(arrived, 4);
}

// A wide queue given one block starts one thread: a conversation that queued a single command's
// work once started and joined a thread per processor for it.
TEST(OVConcurrentQueue, AWideQueueGivenOneBlockStartsOneThread) {
  OVConcurrentQueue queue("test.concurrent.lazy", 8);
  EXPECT_EQ(queue.threadCount(), 0u);
  queue.sync([] {});
  EXPECT_EQ(queue.threadCount(), 1u);
}

// Threads that took work after waiting for it no longer count as waiting: each burst, given one
// block at a time while the blocks before it run, gets a thread per block, though the threads of
// the bursts before it have waited. Each block waits for the whole burst, as work that waits for
// later work does; one left behind a busy thread makes the blocks give up.
TEST(OVConcurrentQueue, BurstsAfterTheThreadsHaveWaitedRunAllTheirBlocksAtOnce) {
  constexpr size_t kWidth = 4;
  struct Burst {
    std::mutex mutex;
    std::condition_variable changed;
    size_t arrived = 0;
    size_t met = 0;
    bool gaveUp = false;
  };
  OVConcurrentQueue queue("test.concurrent.bursts", kWidth);
  for (size_t size = 1; size <= kWidth; ++size) {
    SCOPED_TRACE("a burst of " + std::to_string(size));
    const size_t started = queue.threadCount();
    ASSERT_TRUE(ovTestEventually([&] { return queue.waitingThreadCount() >= started; },
                                 "the threads of the bursts before to wait"));
    auto burst = std::make_shared<Burst>();
    OVGroup group;
    for (size_t i = 0; i < size; ++i) {
      group.async(queue, [burst, size] {
        std::unique_lock lock(burst->mutex);
        ++burst->arrived;
        burst->changed.notify_all();
        if (burst->changed.wait_for(lock, kOVTestWaitLimit,
                                    [&] { return burst->arrived == size; })) {
          ++burst->met;
        } else {
          burst->gaveUp = true;
          burst->changed.notify_all();
        }
      });
      std::unique_lock lock(burst->mutex);
      burst->changed.wait_for(lock, 2 * kOVTestWaitLimit,
                              [&] { return burst->arrived == i + 1 || burst->gaveUp; });
    }
    ASSERT_TRUE(group.waitFor(2 * kOVTestWaitLimit));
    EXPECT_EQ(burst->met, size) << "blocks waited behind busy threads";
    EXPECT_EQ(queue.threadCount(), size);
    if (HasFailure()) break;
  }
}

TEST(OVQueue, EveryBlockRunsExactlyOnceUnderLoad) {
  constexpr size_t kBlocks = 20000;
  RunCounter counter(kBlocks);
  {
    OVConcurrentQueue queue("test.load", 6);
    std::vector<std::thread> submitters;
    for (size_t t = 0; t < 4; ++t) {
      submitters.emplace_back([&, t] {
        for (size_t i = t; i < kBlocks; i += 4) queue.async([&counter, i] { counter.ran(i); });
      });
    }
    for (std::thread& submitter : submitters) submitter.join();
  }
  EXPECT_TRUE(counter.eachRanOnce());
}

TEST(OVQueue, EndingTheQueueRunsWhatWasAlreadySubmitted) {
  constexpr size_t kBlocks = 200;
  RunCounter counter(kBlocks);
  {
    OVSerialQueue queue("test.drain");
    OVSemaphore gate;
    queue.async([gate] { gate.wait(); });
    for (size_t i = 0; i < kBlocks; ++i) queue.async([&counter, i] { counter.ran(i); });
    gate.signal();
  }
  EXPECT_TRUE(counter.eachRanOnce());
}

TEST(OVQueue, MayEndOnItsOwnThread) {
  auto queue = std::make_shared<OVSerialQueue>("test.self-ending");
  OVSemaphore done;
  std::atomic<int> laterRuns{0};
  queue->async([&laterRuns] { laterRuns++; });
  queue->async([queue = std::move(queue), done]() mutable {
    queue->async([&] {});
    queue.reset();  // the last reference: the queue ends on its own thread
    done.signal();
  });
  ASSERT_TRUE(done.waitFor(kPatience));
  EXPECT_EQ(laterRuns.load(), 1);
}

TEST(OVQueue, SyncWaitsForTheBlockAndPassesItsExceptionOn) {
  OVSerialQueue queue("test.sync");
  bool ranOnQueue = false;
  queue.sync([&] { ranOnQueue = queue.isCurrent(); });
  EXPECT_TRUE(ranOnQueue);
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);

  // From the queue's own thread sync runs inline instead of waiting for itself forever.
  bool innerRan = false;
  queue.sync([&] { queue.sync([&] { innerRan = true; }); });
  EXPECT_TRUE(innerRan);
}

TEST(OVQueue, AnEscapingExceptionIsReportedAndTheQueueGoesOn) {
  OVConsoleRecorder console;
  OVSerialQueue queue("test.throwing");
  queue.async([] { throw std::runtime_error("bad block"); });
  bool laterRan = false;
  queue.sync([&] { laterRan = true; });
  EXPECT_TRUE(laterRan);
  EXPECT_TRUE(console.contains("uncaught exception on queue test.throwing: bad block"));
}

TEST(OVQueue, DelayedWorkRunsOnceItsTimeHasComeOnTheClock) {
  OVManualClock clock;
  OVSerialQueue queue("com.orvane.test.delayed");
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    order.push_back(what);
  };
  queue.asyncAfter(
      std::chrono::minutes(2), [&] { note("after two minutes"); }, clock);
  queue.asyncAfter(
      std::chrono::minutes(1), [&] { note("after one minute"); }, clock);
  queue.sync([&] { note("now"); });
  clock.advance(std::chrono::seconds(59));
  queue.sync([&] { note("59 s later"); });
  clock.advance(std::chrono::seconds(1));
  queue.sync([&] { note("a minute later"); });
  clock.advance(std::chrono::hours(1));
  queue.sync([&] { note("an hour later"); });
  EXPECT_EQ(order,
            (std::vector<std::string>{"now", "59 s later", "after one minute", "a minute later",
                                      "after two minutes", "an hour later"}));
}

TEST(OVQueue, DelayedWorkWaitsOnTheSystemClockWithoutHoldingUpOtherWork) {
  OVSerialQueue queue("com.orvane.test.delayed");
  std::promise<std::chrono::steady_clock::time_point> ran;
  const auto submitted = std::chrono::steady_clock::now();
  queue.asyncAfter(std::chrono::milliseconds(50),
                   [&] { ran.set_value(std::chrono::steady_clock::now()); });
  bool otherWorkRan = false;
  queue.sync([&] { otherWorkRan = true; });
  EXPECT_TRUE(otherWorkRan);
  std::future<std::chrono::steady_clock::time_point> done = ran.get_future();
  ASSERT_EQ(done.wait_for(kOVTestWaitLimit), std::future_status::ready);
  EXPECT_GE(done.get() - submitted, std::chrono::milliseconds(50));
}

// Threads start as work comes: delayed work given while the only thread is busy still runs on
// time, on a thread of its own, as on a queue whose threads all start at once.
TEST(OVConcurrentQueue, DelayedWorkRunsBesideABusyThread) {
  OVManualClock clock;
  // Before the queue, so that its end, which runs what is due, finds them.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  std::promise<void> ran;
  OVConcurrentQueue queue("test.concurrent.delayed", 3);
  queue.async([&busy, released] {
    busy.set_value();
    released.wait();
  });
  busy.get_future().wait();
  queue.asyncAfter(
      std::chrono::minutes(1), [&ran] { ran.set_value(); }, clock);
  // Work given after it takes a thread of its own, not the one that watches for its time, once
  // that thread waits; given sooner, it would only pass more often.
  EXPECT_TRUE(ovTestEventually([&] { return queue.waitingThreadCount() == 1; },
                               "the thread that watches for the delayed work to wait"));
  std::promise<void> second;
  queue.async([&second, released] {
    second.set_value();
    released.wait();
  });
  second.get_future().wait();
  clock.advance(std::chrono::minutes(1));
  const bool ranBeside =
      ran.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(ranBeside);
}

TEST(OVQueue, DelayedWorkNotYetDueIsDroppedWhenTheQueueEnds) {
  OVManualClock clock;
  std::atomic<bool> ran = false;
  {
    OVSerialQueue queue("com.orvane.test.delayed");
    queue.asyncAfter(
        std::chrono::hours(1), [&] { ran = true; }, clock);
    queue.asyncAfter(std::chrono::hours(1), [&] { ran = true; });
  }
  clock.advance(std::chrono::hours(2));
  EXPECT_FALSE(ran);
}
