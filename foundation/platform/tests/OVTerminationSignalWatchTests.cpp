#include "foundation/platform/OVTerminationSignalWatch.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// While the watch lives a signal only waits to be taken; once it has ended the signal ends the
// process again, as it would have without the watch.
TEST(OVTerminationSignalWatchTests, ASignalEndsTheProcessAgainOnceTheWatchHasEnded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    EXPECT_EXIT(
        {
          {
            OVTerminationSignalWatch watch;
            if (!watch) std::_Exit(10);
            ::raise(number);
            if (watch.takeSignal() != number) std::_Exit(11);
          }
          ::raise(number);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(number), "");
  }
}

}  // namespace
