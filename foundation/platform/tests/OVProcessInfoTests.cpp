#include "foundation/platform/OVProcessInfo.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// The ids are remembered after the first call; a thread has its own, and a forked child must
// not stamp its lines with its parent's.
TEST(OVProcessInfo, GivesEachThreadAndAForkedChildTheirOwnIds) {
  const auto threadId = [] { return static_cast<unsigned>(::syscall(SYS_gettid)); };
  ASSERT_EQ(ovu_processId(), ::getpid());
  ASSERT_EQ(ovu_threadNumber(), threadId());

  unsigned otherThread = 0;
  unsigned otherThreadKernelId = 0;
  std::thread([&] {
    otherThread = ovu_threadNumber();
    otherThreadKernelId = threadId();
  }).join();
  EXPECT_EQ(otherThread, otherThreadKernelId);
  EXPECT_NE(otherThread, ovu_threadNumber());

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const bool own = ovu_processId() == ::getpid() && ovu_threadNumber() == threadId();
    std::_Exit(own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw its parent's ids";
  EXPECT_EQ(ovu_processId(), ::getpid());
}

TEST(OVProcessInfo, TheProgramsPathAndFolderAreWhereItsLinkPoints) {
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(ovu_executablePath(), program);
  EXPECT_EQ(ovu_executableFolder(), program.parent_path());
  EXPECT_TRUE(std::filesystem::is_regular_file(ovu_executableFolder() / program.filename()));
}
