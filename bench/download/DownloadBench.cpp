// A whole Beaconer install of one large package (a forced launch whose check-in answer installs
// it: the package downloaded into the package cache, its SHA-256 taken from the bytes as they
// arrive, its zip signature checked, the runner's command written), beside the plain tools on the
// same URL of the same local HTTPS server, each pipe run as processes joined by a pipe:
//   - `curl -s -o FILE URL` with FILE then flushed to disk (fsync), the same disk work as the
//     install's, and the yardstick of its throughput;
//   - `curl -s URL | openssl dgst -sha256`, what a careful user would pick, the yardstick of its
//     CPU time;
//   - `curl -s -o /dev/null URL`, the transfer alone, shown beside;
//   - `curl -s URL | sha256sum`, shown beside: coreutils hashes at a fraction of OpenSSL's
//     speed, so a ratio against it says more about sha256sum than about the download.
// Each side must have read the whole package (its digest, or the byte count curl reports), and
// each stored file must hold it (its SHA-256 is taken again after the run, untimed).
// The server sends the package from its file on disk for every request, in large writes, so that
// each side waits on itself rather than on the server. Each figure is the median of runs taken
// in turn: throughput by wall time, and the CPU time (user and system) of the programs each side
// runs.
//
//   ov_download_bench <Beaconer> [--megabytes=N] [--repetitions=N]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Beaconer/packages/OVPackageLedger.h"
#include "bench/EnrolledHome.h"
#include "bench/GoalVerdict.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVForceCheckinMarker.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVTestZip.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBundleID = "com.example.large";

// One run of one side: wall time and the CPU time of the programs it ran.
struct Timing {
  double wallSeconds;
  double cpuSeconds;
};

// The CPU time of every child reaped so far.
double childrenCPUSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A package file: the zip signature, then bytes that do not compress. Gives its SHA-256.
std::string writePackage(const fs::path& file, size_t bytes) {
  std::string package(bytes, '\0');
  std::mt19937_64 random(20261214);
  for (size_t i = 0; i + 8 <= package.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(&package[i], &word, 8);
  }
  package.replace(0, 4, std::string("PK\x03\x04", 4));
  std::ofstream out(file, std::ios::binary);
  out.write(package.data(), static_cast<std::streamsize>(package.size()));
  if (!out.flush()) throw std::runtime_error("cannot write the package file");
  return ovTestSHA256Hex(package);
}

pid_t spawn(const std::vector<std::string>& arguments, int in, int out) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void reap(pid_t pid, const char* what) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(std::string(what) + " failed");
  }
}

// What the last program of a pipe writes, read to its end.
std::string readToEnd(int fd) {
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output.append(buffer, static_cast<size_t>(n));
  }
  return output;
}

// `curl -s --cacert CA URL | <digest>`, without a shell; the digest program prints the hex
// digest first on its line.
Timing downloadAndDigest(const std::string& url, const fs::path& ca,
                         const std::vector<std::string>& digestProgram,
                         const std::string& expected) {
  const double cpuBefore = childrenCPUSeconds();
  const auto started = Clock::now();
  int download[2];
  int digest[2];
  if (::pipe2(download, O_CLOEXEC) != 0 || ::pipe2(digest, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t curl = spawn({"curl", "-s", "--fail", "--cacert", ca.string(), url}, -1, download[1]);
  pid_t sum = spawn(digestProgram, download[0], digest[1]);
  ::close(download[0]);
  ::close(download[1]);
  ::close(digest[1]);
  const std::string output = readToEnd(digest[0]);
  ::close(digest[0]);
  reap(curl, "curl");
  reap(sum, digestProgram[0].c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (output.substr(0, 64) != expected) {
    throw std::runtime_error("the digest of curl | " + digestProgram[0] + " differs");
  }
  return {seconds, childrenCPUSeconds() - cpuBefore};
}

// `curl -s -o /dev/null URL`: the transfer and TLS alone.
Timing downloadOnly(const std::string& url, const fs::path& ca, uintmax_t bytes) {
  const double cpuBefore = childrenCPUSeconds();
  const auto started = Clock::now();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t curl = spawn({"curl", "-s", "--fail", "--cacert", ca.string(), "-o", "/dev/null", "-w",
                      "%{size_download}", url},
                     -1, report[1]);
  ::close(report[1]);
  const std::string output = readToEnd(report[0]);
  ::close(report[0]);
  reap(curl, "curl");
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (output != std::to_string(bytes)) {
    throw std::runtime_error("curl -o /dev/null received " + output + " bytes, not " +
                             std::to_string(bytes));
  }
  return {seconds, childrenCPUSeconds() - cpuBefore};
}

// `curl -s -o FILE URL`, then FILE flushed to disk: what the install's stored package costs.
Timing downloadToFile(const std::string& url, const fs::path& ca, const fs::path& file,
                      const std::string& expected) {
  std::error_code ignored;
  fs::remove(file, ignored);
  const double cpuBefore = childrenCPUSeconds();
  const auto started = Clock::now();
  pid_t curl =
      spawn({"curl", "-s", "--fail", "--cacert", ca.string(), "-o", file.string(), url}, -1, -1);
  reap(curl, "curl");
  struct rusage before {};
  ::getrusage(RUSAGE_THREAD, &before);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot flush curl's file");
  ::close(fd);
  struct rusage after {};
  ::getrusage(RUSAGE_THREAD, &after);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  auto cpuOf = [](const struct rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double cpu = childrenCPUSeconds() - cpuBefore + cpuOf(after) - cpuOf(before);
  if (ovTestSHA256Hex(ovTestReadFile(file)) != expected) {
    throw std::runtime_error("the file curl -o stored is not the package");
  }
  fs::remove(file, ignored);
  return {seconds, cpu};
}

// One forced launch of Beaconer whose check-in answer installs the package; checks that it
// stored the package whole, registered it and handed it to the runner.
class BeaconerInstall {
 public:
  BeaconerInstall(BeaconerHome& home, std::string url, std::string sha256, uintmax_t bytes)
      : home_(home),
        url_(std::move(url)),
        sha256_(std::move(sha256)),
        bytes_(bytes),
        packageCache_(getPackageCacheDirectoryURL(home.settings())),
        runnerInput_(getScriptsInputDirectoryURL(home.settings(), "root", std::nullopt)) {}

  Timing run() {
    forget();
    const std::string install = std::to_string(++installs_);
    home_.server().enqueueCheckin(*CheckinAnswers::install(
        "INSTALL-" + install, "hash-" + install, {{kBundleID, "1.0", "Large", url_, sha256_}}));
    if (!ovu_writePropertyList(ovu_forceCheckinFileURL(home_.settings()),
                               OVPlistValue(OVPlistDictionary{{"initiatedByServer", true}}))) {
      throw std::runtime_error("cannot write the forced check-in marker");
    }
    const double cpuBefore = childrenCPUSeconds();
    const auto started = Clock::now();
    const ChildProgram::Result launch = home_.launchBeaconer(std::chrono::minutes(10));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = childrenCPUSeconds() - cpuBefore;
    if (launch.exitStatus != 0) throw std::runtime_error("Beaconer did not exit with status 0");
    check();
    return {seconds, cpu};
  }

 private:
  // The package cache and the runner's input as before the first install; the input folder
  // itself stays, as Beaconer hands nothing to a runner whose folder is missing.
  void forget() {
    std::error_code ignored;
    fs::remove_all(packageCache_, ignored);
    for (const fs::directory_entry& entry : fs::directory_iterator(runnerInput_, ignored)) {
      fs::remove_all(entry.path(), ignored);
    }
  }

  void check() const {
    if (home_.server().scriptedAnswersLeft() != 0) {
      throw std::runtime_error("Beaconer left the install answer unread");
    }
    // As the next launch reads the registry: its file and journal.
    const OVPackageInfoPtr package = OVPackageLedger(home_.settings()).record(kBundleID);
    if (!package) throw std::runtime_error("the registry did not gain the package");
    if (package->state() == OVPackageState::Error) {
      throw std::runtime_error("Beaconer refused the package");
    }
    bool stored = false;
    std::error_code ignored;
    for (const fs::directory_entry& entry :
         fs::recursive_directory_iterator(packageCache_, ignored)) {
      if (entry.is_regular_file(ignored) && entry.file_size(ignored) == bytes_ &&
          ovTestSHA256Hex(ovTestReadFile(entry.path())) == sha256_) {
        stored = true;
      }
    }
    if (!stored) throw std::runtime_error("the package is not whole in the package cache");
    if (fs::is_empty(runnerInput_, ignored)) {
      throw std::runtime_error("Beaconer handed no install command to the runner");
    }
  }

  BeaconerHome& home_;
  const std::string url_;
  const std::string sha256_;
  const uintmax_t bytes_;
  const fs::path packageCache_;
  const fs::path runnerInput_;
  size_t installs_ = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void printRatio(const char* what, double ratio, double goal) {
  std::printf("  %-44s %10.2f      (goal: at least %.1f, %s)\n", what, ratio, goal,
              timeGoalVerdict(ratio >= goal));
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 256;
  int repetitions = 3;
  std::string beaconer;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--megabytes=", 12) == 0) {
      megabytes = static_cast<size_t>(std::max(std::atoi(argv[i] + 12), 1));
    } else if (std::strncmp(argv[i], "--repetitions=", 14) == 0) {
      repetitions = std::max(std::atoi(argv[i] + 14), 1);
    } else if (beaconer.empty() && argv[i][0] != '-') {
      beaconer = fs::absolute(argv[i]).string();
    } else {
      beaconer.clear();
      break;
    }
  }
  if (beaconer.empty()) {
    std::cerr << "usage: " << argv[0] << " <Beaconer> [--megabytes=N] [--repetitions=N]\n";
    return 2;
  }
  try {
    BeaconerHome home(beaconer);
    takeTheServersConfiguration(home);
    const fs::path packageFile = home.path() / "large.zip";
    const uintmax_t bytes = uintmax_t{megabytes} << 20;
    const std::string sha256 = writePackage(packageFile, bytes);
    const std::string url = home.server().publishPackageFile("large.zip", packageFile);
    BeaconerInstall install(home, url, sha256, bytes);

    const fs::path ca = home.pki().serverCA();
    struct Side {
      const char* name;
      std::function<Timing()> run;
      std::vector<Timing> runs;
    };
    std::vector<Side> sides = {
        {"Beaconer install (launch to exit)", [&] { return install.run(); }, {}},
        {"curl -s -o FILE URL, FILE flushed",
         [&] { return downloadToFile(url, ca, home.path() / "curl-stored.zip", sha256); },
         {}},
        {"curl -s URL | openssl dgst -sha256",
         [&] {
           return downloadAndDigest(url, ca, {"openssl", "dgst", "-sha256", "-r"}, sha256);
         },
         {}},
        {"curl -s -o /dev/null URL", [&] { return downloadOnly(url, ca, bytes); }, {}},
        {"curl -s URL | sha256sum",
         [&] { return downloadAndDigest(url, ca, {"sha256sum"}, sha256); },
         {}},
    };
    enum { kOurs, kStoredFile, kOpenSSLPipe, kTransfer, kSha256sumPipe };
    // One run each to warm up, then take turns, starting with a different one each round.
    for (int round = -1; round < repetitions; ++round) {
      for (size_t k = 0; k < sides.size(); ++k) {
        Side& side = sides[(k + static_cast<size_t>(round + 1)) % sides.size()];
        const Timing timing = side.run();
        if (round >= 0) side.runs.push_back(timing);
      }
    }
    auto wall = [&](int side) {
      std::vector<double> seconds;
      for (const Timing& run : sides[side].runs) seconds.push_back(run.wallSeconds);
      return median(seconds);
    };
    auto cpu = [&](int side) {
      std::vector<double> seconds;
      for (const Timing& run : sides[side].runs) seconds.push_back(run.cpuSeconds);
      return median(seconds);
    };
    const double mb = static_cast<double>(megabytes);
    std::printf(
        "A Beaconer install of a %zu MB package beside curl on its URL, from a local HTTPS server "
        "sending the file from disk (medians of %d runs)\n",
        megabytes, repetitions);
    std::printf("  %-44s %10s %12s\n", "", "MB/s", "CPU (ms)");
    for (int k = 0; k < static_cast<int>(sides.size()); ++k) {
      std::printf("  %-44s %10.1f %12.1f\n", sides[k].name, mb / wall(k), cpu(k) * 1e3);
    }
    std::printf("  machine load (1, 5, 15 min): %s (%s)\n", machineLoad().c_str(),
                machineIsQuiet() ? "quiet: goals on times are judged"
                                 : "busy: goals on times are shown, not judged");
    printRatio("throughput, Beaconer / curl -o FILE, flushed", wall(kStoredFile) / wall(kOurs),
               1.0);
    printRatio("CPU time, curl | openssl / Beaconer", cpu(kOpenSSLPipe) / cpu(kOurs), 1.0);
    // The pipe stores nothing: beside it, the install's own writing and flushing of the package
    // is what the throughput measures, so only the pipe's CPU time is a yardstick.
    std::printf("  %-44s %10.2f      (shown beside, not judged)\n",
                "throughput, Beaconer / curl | openssl", wall(kOpenSSLPipe) / wall(kOurs));
    std::printf("  %-44s %10.2f      (shown beside, not judged)\n",
                "throughput, Beaconer / curl -o /dev/null", wall(kTransfer) / wall(kOurs));
    std::printf("  %-44s %10.2f      (shown beside: below 1 when the work overlaps)\n",
                "Beaconer wall time / its CPU time", wall(kOurs) / cpu(kOurs));
    std::printf("  %-44s %10.2f      (shown beside, not judged)\n",
                "throughput, Beaconer / curl | sha256sum", wall(kSha256sumPipe) / wall(kOurs));
    if (anyGoalMissed()) {
      std::cerr << "download benchmark: a goal was missed (MISSED above)\n";
      return 1;
    }
  } catch (const std::exception& failure) {
    std::cerr << "download benchmark: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
