#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iterator>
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
  auto threads = [] {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::distance(begin(tasks), end(tasks));
  };
  const auto before = threads();
  OVConcurrentQueue queue("test.concurrent.lazy", 8);
  EXPECT_EQ(threads(), before);
  queue.sync([] {});
  EXPECT_EQ(threads(), before + 1);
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
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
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
  // Work given after it takes a thread of its own, not the one that watches for its time. The
  // pause lets that thread reach its wait; without it, this would only pass more often.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
