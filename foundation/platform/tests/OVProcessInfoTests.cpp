#include "foundation/platform/OVProcessInfo.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/OVFailingReads.h"

namespace {

// The heaps the C library's allocator has made so far, as malloc_info lists them.
int allocatorHeaps() {
  char* report = nullptr;
  size_t length = 0;
  FILE* stream = ::open_memstream(&report, &length);
  if (stream == nullptr) return -1;
  ::malloc_info(0, stream);
  std::fclose(stream);
  const std::string text(report, length);
  std::free(report);
  int heaps = 0;
  for (size_t at = text.find("<heap nr="); at != std::string::npos;
       at = text.find("<heap nr=", at + 1)) {
    ++heaps;
  }
  return heaps;
}

// Many threads that each allocate for the first time while all the others still live: without a
// limit, the allocator gives each its own heap. Ends the process with the count as its status.
[[noreturn]] void allocateOnManyThreadsAndExitWithTheHeapCount(int limit) {
  ovu_limitAllocatorHeaps(limit);
  constexpr int kThreads = 16;
  std::latch allocated(kThreads + 1);
  std::latch done(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* block = std::malloc(1024);
      allocated.count_down();
      done.wait();
      std::free(block);
    });
  }
  allocated.arrive_and_wait();
  const int heaps = allocatorHeaps();
  done.count_down();
  for (std::thread& thread : threads) thread.join();
  std::_Exit(heaps);
}

}  // namespace

TEST(OVProcessInfo, TheAllocatorLimitCapsTheNumberOfHeapsThatThreadsAllocateFrom) {
#ifdef OV_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
  // A fresh process: the heaps of earlier tests' threads would count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(allocateOnManyThreadsAndExitWithTheHeapCount(2), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(allocateOnManyThreadsAndExitWithTheHeapCount(1), ::testing::ExitedWithCode(1), "");
}
