/*
 * Checks that a group empties whether its work returns, throws, leaves twice or is dropped
 * uncalled, that a timed wait gives up while work is pending, and that a notification fires once.
 * Semaphores hold work back or report that it ran, so the tests control when a group can empty.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

#include "foundation/concurrency/OVGroup.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/concurrency/OVSemaphore.h"
#include "foundation/concurrency/tests/Patience.h"

using namespace std::chrono_literals;

TEST(OVGroup, WaitReturnsOnEveryPathOfItsWork) {
  OVConcurrentQueue queue("test.group-paths", 4);
  OVGroup group;
  std::atomic<int> finished{0};
  group.async(queue, [&] { finished++; });
  group.async(queue, [&] {
    finished++;
    throw std::runtime_error("failure path");
  });
  {
    // A completion callback that is dropped without being called still leaves the group.
    auto entry = group.enterScoped();
    // The callback and the local entry both end with this scope, and the last reference gone makes
    // the group's leave.
    std::function<void()> neverCalled = [entry] {};
  }
  // The test keeps this reference past the wait, so the explicit leave is what empties the group,
  // not the destructor.
  auto calledTwice = group.enterScoped();
  queue.async([calledTwice] {
    calledTwice->leave();
    calledTwice->leave();
  });
  EXPECT_TRUE(group.waitFor(kPatience));
  EXPECT_EQ(finished.load(), 2);

  OVGroup empty;
  EXPECT_TRUE(empty.waitFor(0s));
}

TEST(OVGroup, WaitForGivesUpWhileWorkIsPending) {
  OVGroup group;
  group.enter();
  EXPECT_FALSE(group.waitFor(20ms));
  group.leave();
  EXPECT_TRUE(group.waitFor(0s));
}

TEST(OVGroup, NotifyRunsOnceWhenTheGroupEmpties) {
  auto queue = std::make_shared<OVSerialQueue>("test.notify");
  OVConcurrentQueue workers("test.notify-workers", 4);
  OVGroup group;
  std::atomic<int> notified{0};
  std::atomic<int> workDone{0};
  OVSemaphore gate;
  for (int i = 0; i < 50; ++i) {
    group.async(workers, [&, gate] {
      // Holds the work back until the test signals 50 times, so the notification cannot be due
      // during the 20 ms check below.
      gate.wait();
      workDone++;
    });
  }
  OVSemaphore fired;
  group.notify(queue, [&, fired] {
    EXPECT_EQ(workDone.load(), 50);
    notified++;
    fired.signal();
  });
  EXPECT_FALSE(fired.waitFor(20ms));
  for (int i = 0; i < 50; ++i) gate.signal();
  ASSERT_TRUE(fired.waitFor(kPatience));

  // Entering and leaving again does not repeat an earlier notification.
  group.enter();
  group.leave();
  // A repeated notification would have been submitted by the leave above, ahead of this block on
  // the serial queue, so it would show in the count by now.
  queue->sync([] {});
  EXPECT_EQ(notified.load(), 1);

  // On an empty group the notification is submitted at once.
  group.notify(queue, [&, fired] {
    notified++;
    fired.signal();
  });
  ASSERT_TRUE(fired.waitFor(kPatience));
  EXPECT_EQ(notified.load(), 2);
}
