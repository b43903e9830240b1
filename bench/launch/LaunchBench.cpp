// The cost of a Beaconer launch with nothing due, beside a bare program linking the same OpenSSL:
// wall time from start to exit and peak resident memory, each the median of alternating runs,
// and their ratios. A launch with nothing due is what the job control starts all day long: it
// reads the registration record, the identity and the policy, finds no marker and no due
// check-in, saves the launch time, finds the job in line and exits.
//
//   ov_launch_bench <Beaconer> <bare program> [<bare program with libcurl>] [--repetitions=N]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/BeaconerHome.h"
#include "testsupport/CheckinAnswers.h"

namespace fs = std::filesystem;

namespace {

struct Sample {
  double wallMilliseconds;
  long peakKilobytes;
};

// One run of the program to its exit, with its output discarded.
Sample runOnce(const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  const auto started = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The peak resident size survives exec; start it afresh from this small child, so that the
    // benchmark's own memory (its server, its keys) is not counted.
    int refs = ::open("/proc/self/clear_refs", O_WRONLY);
    if (refs >= 0 && ::write(refs, "5", 1) == 1) ::close(refs);
    FILE* sink = std::freopen("/dev/null", "w", stdout);
    if (sink == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  const auto ended = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(arguments[0] + " did not exit with status 0");
  }
  return {std::chrono::duration<double, std::milli>(ended - started).count(), usage.ru_maxrss};
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> programs;
  int repetitions = 40;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--repetitions=", 14) == 0) {
      repetitions = std::max(std::atoi(argv[i] + 14), 3);
    } else {
      programs.push_back(fs::absolute(argv[i]).string());
    }
  }
  if (programs.size() < 2) {
    std::cerr << "usage: " << argv[0]
              << " <Beaconer> <bare program> [<bare program with libcurl>] [--repetitions=N]\n";
    return 2;
  }
  const char* names[] = {"Beaconer, nothing due", "bare program with OpenSSL",
                         "  the same with libcurl"};
  try {
    // An enrolled device whose first launch took the server's sync interval of 15 minutes:
    // every launch after it finds nothing due and its job in line.
    BeaconerHome home(programs[0]);
    home.installBeaconerJob();
    home.server().enqueueCheckin(
        *MacOSCheckinResponse::builder()
             .setStatus(1)
             .setCheckinHash("configured")
             .setMacOsagentConfiguration(CheckinAnswers::agent("agent", 15))
             .build());
    if (home.launchBeaconer().exitStatus != 0 || home.server().checkinExchanges().size() != 2) {
      std::cerr << "the first launch did not take the configuration\n";
      return 1;
    }
    const size_t exchanges = home.server().checkinExchanges().size();

    const size_t count = std::min<size_t>(programs.size(), 3);
    std::vector<std::vector<Sample>> samples(count);
    // Warm the page cache and the loader's caches before measuring; then take turns, starting
    // with a different program each round, so that none always runs on a warmer machine.
    for (int round = -3; round < repetitions; ++round) {
      for (size_t k = 0; k < count; ++k) {
        const size_t which = (k + static_cast<size_t>(round + 3)) % count;
        Sample sample = runOnce({programs[which]}, home.environment());
        if (round >= 0) samples[which].push_back(sample);
      }
    }
    if (home.server().checkinExchanges().size() != exchanges) {
      std::cerr << "a launch checked in; nothing should have been due\n";
      return 1;
    }

    std::vector<double> wall(count);
    std::vector<long> peak(count);
    for (size_t k = 0; k < count; ++k) {
      std::vector<double> walls;
      std::vector<long> peaks;
      for (const Sample& sample : samples[k]) {
        walls.push_back(sample.wallMilliseconds);
        peaks.push_back(sample.peakKilobytes);
      }
      wall[k] = median(walls);
      peak[k] = median(peaks);
    }
    std::printf(
        "Beaconer launch with nothing due vs a bare program linking OpenSSL "
        "(medians of %d runs each)\n",
        repetitions);
    std::printf("  %-28s %12s %16s\n", "", "wall (ms)", "peak RSS (KiB)");
    for (size_t k = 0; k < count; ++k) {
      std::printf("  %-28s %12.2f %16ld\n", names[k], wall[k], peak[k]);
    }
    std::printf("  %-28s %12.2f %16.2f   (goal: at most 2)\n", "ratio Beaconer / bare",
                wall[0] / wall[1], static_cast<double>(peak[0]) / static_cast<double>(peak[1]));
  } catch (const std::exception& failure) {
    std::cerr << "launch benchmark: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
