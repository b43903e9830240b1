// Downloading and checking a package as an install command does it (stored into a folder, its
// SHA-256 taken from the bytes as they arrive, its zip signature checked), beside the plain tools
// on the same file from the same local HTTPS server: `curl -s URL | sha256sum`, run as two
// processes joined by a pipe. Throughput of each is the median of alternating runs; the last line
// is their ratio.
//
//   ov_download_bench [--megabytes=N] [--repetitions=N]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/crypto/OVDigest.h"
#include "foundation/net/OVDownloadManager.h"
#include "foundation/platform/OVFileSystem.h"
#include "testsupport/LocalServer.h"
#include "testsupport/OVTestZip.h"
#include "testsupport/TestPKI.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A package: the zip signature, then bytes that do not compress.
std::string makePackage(size_t bytes) {
  std::string package(bytes, '\0');
  std::mt19937_64 random(20261214);
  for (size_t i = 0; i + 8 <= package.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(&package[i], &word, 8);
  }
  package.replace(0, 4, std::string("PK\x03\x04", 4));
  return package;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// Our download: the check-in engine's way of taking a package. Gives the seconds taken.
double downloadOurs(OVDownloadManager& manager, const std::string& url, const fs::path& folder,
                    const std::string& expected) {
  const auto started = Clock::now();
  OVSHA256 digest;
  std::string head;
  OVError error;
  std::optional<fs::path> stored =
      manager.downloadFileAtUrl(url, folder, &error, [&](std::string_view bytes) {
        if (head.size() < 4) head.append(bytes.substr(0, 4 - head.size()));
        digest.update(bytes);
      });
  std::optional<std::vector<uint8_t>> actual = digest.finish();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!stored) throw std::runtime_error("download failed: " + error.description);
  if (head != std::string("PK\x03\x04", 4) || !actual || hex(*actual) != expected) {
    throw std::runtime_error("the downloaded package does not check");
  }
  fs::remove(*stored);
  return seconds;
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

// `curl -s --cacert CA URL | sha256sum`, without a shell. Gives the seconds taken.
double downloadCurl(const std::string& url, const fs::path& ca, const std::string& expected) {
  const auto started = Clock::now();
  int download[2];
  int digest[2];
  if (::pipe2(download, O_CLOEXEC) != 0 || ::pipe2(digest, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t curl = spawn({"curl", "-s", "--cacert", ca.string(), url}, -1, download[1]);
  pid_t sum = spawn({"sha256sum"}, download[0], digest[1]);
  ::close(download[0]);
  ::close(download[1]);
  ::close(digest[1]);
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = ::read(digest[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(digest[0]);
  reap(curl, "curl");
  reap(sum, "sha256sum");
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (output.substr(0, 64) != expected) throw std::runtime_error("curl's digest differs");
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 256;
  int repetitions = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--megabytes=", 12) == 0) {
      megabytes = static_cast<size_t>(std::max(std::atoi(argv[i] + 12), 1));
    } else if (std::strncmp(argv[i], "--repetitions=", 14) == 0) {
      repetitions = std::max(std::atoi(argv[i] + 14), 1);
    } else {
      std::cerr << "usage: " << argv[0] << " [--megabytes=N] [--repetitions=N]\n";
      return 2;
    }
  }
  const fs::path scratch =
      fs::temp_directory_path() / ("ov-download-bench-" + std::to_string(::getpid()));
  int status = 0;
  try {
    fs::create_directories(scratch / "downloads");
    TestPKI pki(scratch / "pki");
    const std::string package = makePackage(megabytes << 20);
    const std::string expected = ovTestSHA256Hex(package);
    LocalServer server(LocalServer::Options{pki.server(), std::nullopt, false});
    server.route("/packages/big.zip", [&package](const LocalServer::Request&) {
      return LocalServer::Response{200, "application/zip", package, {}};
    });
    const std::string url = server.url("/packages/big.zip");

    OVDownloadManager::Options options;
    options.userAgent = "ov_download_bench";
    options.caBundle = pki.serverCA();
    OVDownloadManager manager(options);

    std::vector<double> ours;
    std::vector<double> curl;
    // One run each to warm up, then take turns, starting with a different one each round.
    for (int round = -1; round < repetitions; ++round) {
      const bool oursFirst = round % 2 == 0;
      for (int k = 0; k < 2; ++k) {
        if ((k == 0) == oursFirst) {
          const double seconds = downloadOurs(manager, url, scratch / "downloads", expected);
          if (round >= 0) ours.push_back(seconds);
        } else {
          const double seconds = downloadCurl(url, pki.serverCA(), expected);
          if (round >= 0) curl.push_back(seconds);
        }
      }
    }
    const double mb = static_cast<double>(megabytes);
    const double oursRate = mb / median(ours);
    const double curlRate = mb / median(curl);
    std::printf(
        "Download and check of a %zu MB package from a local HTTPS server (medians of %d runs)\n",
        megabytes, repetitions);
    std::printf("  %-44s %10.1f MB/s\n", "ours: stored, SHA-256 and zip check", oursRate);
    std::printf("  %-44s %10.1f MB/s\n", "curl -s URL | sha256sum", curlRate);
    std::printf("  %-44s %10.2f      (goal: at least 0.9)\n", "ratio ours / curl",
                oursRate / curlRate);
  } catch (const std::exception& failure) {
    std::cerr << "download benchmark: " << failure.what() << "\n";
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return status;
}
