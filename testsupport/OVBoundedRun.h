#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <new>
#include <string>

// What a piece of work cost in a child process of its own: whether it ended in time, what it
// returned, the processor time it took (which, unlike the time on the clock, a busy machine does
// not stretch) and how far its resident memory rose above where it started.
struct OVBoundedRun {
  bool ended = false;
  bool ranOutOfMemory = false;
  int result = -1;
  std::chrono::milliseconds processorTime{0};
  uint64_t memoryGrowthKiB = 0;
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OVTEST_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define OVTEST_UNDER_ADDRESS_SANITIZER 1
#endif

// How many times longer instrumented code takes: a bound on processor time is multiplied by it.
#if defined(OVTEST_UNDER_ADDRESS_SANITIZER)
inline constexpr int kOVTestSanitizerSlowdown = 5;
#else
inline constexpr int kOVTestSanitizerSlowdown = 1;
#endif

namespace ovtest_detail {
inline uint64_t statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string name = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return std::stoull(line.substr(name.size()));
  }
  return 0;
}

inline std::chrono::microseconds processorTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto of = [](const timeval& time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
  };
  return of(usage.ru_utime) + of(usage.ru_stime);
}
}  // namespace ovtest_detail

// Runs `work` (which returns a small number for the test to check) in a forked child, killed
// after `limit`. Outside the address sanitizer, which reserves far more address space than it
// uses, the child's address space is also held to `memoryLimitBytes` above its own, so that
// work that would take gigabytes fails fast instead of taking the machine's memory. Call it only
// while the test runs a single thread.
inline OVBoundedRun ovTestRunBounded(std::chrono::seconds limit, uint64_t memoryLimitBytes,
                                     const std::function<int()>& work) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::alarm(static_cast<unsigned>(limit.count()));
#if !defined(OVTEST_UNDER_ADDRESS_SANITIZER)
    const rlimit space{ovtest_detail::statusKiB("VmSize") * 1024 + memoryLimitBytes,
                       ovtest_detail::statusKiB("VmSize") * 1024 + memoryLimitBytes};
    ::setrlimit(RLIMIT_AS, &space);
#else
    static_cast<void>(memoryLimitBytes);
#endif
    OVBoundedRun run;
    const uint64_t startKiB = ovtest_detail::statusKiB("VmRSS");
    const std::chrono::microseconds start = ovtest_detail::processorTime();
    try {
      run.result = work();
    } catch (const std::bad_alloc&) {
      run.ranOutOfMemory = true;
    }
    run.processorTime = std::chrono::duration_cast<std::chrono::milliseconds>(
        ovtest_detail::processorTime() - start);
    const uint64_t peakKiB = ovtest_detail::statusKiB("VmHWM");
    run.memoryGrowthKiB = peakKiB > startKiB ? peakKiB - startKiB : 0;
    run.ended = true;
    const ssize_t written = ::write(report[1], &run, sizeof run);
    ::_exit(written == sizeof run ? 0 : 1);
  }
  ::close(report[1]);
  OVBoundedRun run;
  if (child > 0 && ::read(report[0], &run, sizeof run) != sizeof run) run = {};
  ::close(report[0]);
  if (child > 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  return run;
}
