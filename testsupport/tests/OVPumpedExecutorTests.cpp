/*
 * Checks that OVPumpedExecutor merely queues what async() is given, from another thread as well,
 * and runs it in order of arrival once it is pumped.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testsupport/OVPumpedExecutor.h"

TEST(OVPumpedExecutor, RunsNothingUntilPumpedThenEverythingInOrder) {
  OVPumpedExecutor executor;
  std::vector<int> order;
  std::vector<bool> current;
  executor.async([&] {
    order.push_back(1);
    current.push_back(executor.isCurrent());
    // Work handed over while pumping waits its turn; it never runs inside this block.
    executor.async([&] { order.push_back(3); });
    EXPECT_FALSE(executor.runOne());
    order.push_back(2);
  });
  std::thread([&] { executor.async([&] { order.push_back(4); }); }).join();

  EXPECT_TRUE(order.empty());
  EXPECT_EQ(executor.pendingCount(), 2u);
  EXPECT_FALSE(executor.isCurrent());
  EXPECT_EQ(executor.runPending(), 3u);
  // Blocks 1 and 4 are queued before pumping. Block 3 is queued while the first block runs, so it
  // lands behind 4.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
  EXPECT_EQ(current, (std::vector<bool>{true}));
  EXPECT_FALSE(executor.isCurrent());
  EXPECT_FALSE(executor.runOne());
}
