// Runs the measured programs of a benchmark from a small process of its own, and takes each
// one's wall time, CPU time and peak resident memory.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct Sample {
  double wallMilliseconds;
  double cpuMilliseconds;  // user and system time of the child, which a busy machine disturbs less
  long peakKilobytes;
};

// Runs the measured programs from a small process of its own, forked before the benchmark holds
// its server and its registry: a child's peak resident size counts what it held before its exec,
// so children of the grown benchmark would all show the benchmark's own size.
class Spawner {
 public:
  Spawner() {
    int requests[2];
    int answers[2];
    if (::pipe(requests) != 0 || ::pipe(answers) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(requests[1]);
      ::close(answers[0]);
      serve(requests[0], answers[1]);
      ::_exit(0);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    requests_ = requests[1];
    answers_ = answers[0];
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;
  ~Spawner() {
    ::close(requests_);
    ::close(answers_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // One run of the program to its exit, with its output discarded.
  Sample run(const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment) {
    std::string request;
    appendList(request, arguments);
    appendList(request, environment);
    writeAll(requests_, request);
    Sample sample{};
    int status = 0;
    if (!readAll(answers_, &sample, sizeof sample) || !readAll(answers_, &status, sizeof status)) {
      throw std::runtime_error("the spawner ended");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error(arguments[0] + " did not exit with status 0");
    }
    return sample;
  }

 private:
  static void appendList(std::string& out, const std::vector<std::string>& items) {
    const uint32_t count = static_cast<uint32_t>(items.size());
    out.append(reinterpret_cast<const char*>(&count), sizeof count);
    for (const std::string& item : items) {
      const uint32_t length = static_cast<uint32_t>(item.size());
      out.append(reinterpret_cast<const char*>(&length), sizeof length);
      out += item;
    }
  }

  static bool readList(int fd, std::vector<std::string>& items) {
    uint32_t count = 0;
    if (!readAll(fd, &count, sizeof count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t length = 0;
      if (!readAll(fd, &length, sizeof length)) return false;
      std::string item(length, '\0');
      if (!readAll(fd, item.data(), length)) return false;
      items.push_back(std::move(item));
    }
    return true;
  }

  static bool readAll(int fd, void* buffer, size_t length) {
    char* at = static_cast<char*>(buffer);
    while (length > 0) {
      const ssize_t got = ::read(fd, at, length);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      at += got;
      length -= static_cast<size_t>(got);
    }
    return true;
  }

  static void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::write(fd, bytes.data(), bytes.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) throw std::runtime_error("the spawner ended");
      bytes.remove_prefix(static_cast<size_t>(put));
    }
  }

  [[noreturn]] static void serve(int requests, int answers) {
    for (;;) {
      std::vector<std::string> arguments;
      std::vector<std::string> environment;
      if (!readList(requests, arguments) || !readList(requests, environment)) ::_exit(0);
      int status = 0;
      const Sample sample = runOnce(arguments, environment, &status);
      writeAll(answers, std::string_view(reinterpret_cast<const char*>(&sample), sizeof sample));
      writeAll(answers, std::string_view(reinterpret_cast<const char*>(&status), sizeof status));
    }
  }

  static Sample runOnce(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment, int* status) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    const auto started = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      // The peak resident size survives exec; start it afresh from this small child.
      int refs = ::open("/proc/self/clear_refs", O_WRONLY);
      if (refs >= 0 && ::write(refs, "5", 1) == 1) ::close(refs);
      FILE* sink = std::freopen("/dev/null", "w", stdout);
      if (sink == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    struct rusage usage {};
    *status = 127 << 8;
    if (pid > 0) {
      while (::wait4(pid, status, 0, &usage) < 0 && errno == EINTR) {
      }
    }
    const auto ended = std::chrono::steady_clock::now();
    auto milliseconds = [](const timeval& time) {
      return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
    };
    return {std::chrono::duration<double, std::milli>(ended - started).count(),
            milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime), usage.ru_maxrss};
  }

  pid_t pid_ = -1;
  int requests_ = -1;
  int answers_ = -1;
};
