/*
 * Checks the semaphore's counting and time-outs, and a signal given after the waiter has gone.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "foundation/concurrency/OVQueue.h"
#include "foundation/concurrency/OVSemaphore.h"

using namespace std::chrono_literals;

TEST(OVSemaphore, CountsSignalsAndTimesOut) {
  // The count goes from 1 to 0, the next wait times out, two signals make it 2, and two waits
  // bring it back to 0.
  OVSemaphore semaphore(1);
  EXPECT_TRUE(semaphore.waitFor(0s));
  EXPECT_FALSE(semaphore.waitFor(10ms));
  semaphore.signal();
  semaphore.signal();
  semaphore.wait();
  EXPECT_TRUE(semaphore.waitFor(0s));
  EXPECT_FALSE(semaphore.waitFor(0s));
}

TEST(OVSemaphore, ASignalAfterTheWaiterGaveUpIsSafe) {
  OVSerialQueue queue("test.late-signal");
  OVSemaphore release;
  {
    OVSemaphore answer;
    queue.async([answer, release] {
      release.wait();
      answer.signal();
    });
    EXPECT_FALSE(answer.waitFor(10ms));
  }
  release.signal();
  // Returns only after the late signal has run, as the queue is serial.
  queue.sync([] {});
}
