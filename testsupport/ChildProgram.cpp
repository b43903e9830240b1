/*
 * Starts a program with fork and exec, then waits for it against a deadline. A pidfd turns the
 * child's exit into something poll() can wait for with a timeout, and wait4() then collects the
 * status and the resource use. pid_ is positive only while a started child has not been reaped;
 * wait() and kill() set it to -1 afterwards, which makes later calls do nothing.
 */
#include "testsupport/ChildProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// A program that exits with 3 gives 3; one ended by SIGKILL, signal 9, gives 137.
int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

}  // namespace

std::vector<char*> ovTestPointersOf(const std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (const std::string& text : texts) list.push_back(const_cast<char*>(text.c_str()));
  list.push_back(nullptr);
  return list;
}

void ovTestPrepareChild(pid_t parent, int input, int output) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl() took effect, no death signal would come, but the child
  // already has another parent, which this check notices.
  if (::getppid() != parent) ::_exit(127);
  // The signal mask survives exec, so signals blocked in the calling thread would stay blocked in
  // the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::dup2(input, STDIN_FILENO);
  ::dup2(output, STDOUT_FILENO);
  ::dup2(output, STDERR_FILENO);
}

ChildProgram::ChildProgram(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment,
                           const std::filesystem::path& outputFile) {
  if (arguments.empty()) throw std::runtime_error("ChildProgram: no program");
  // Everything the child needs is prepared here: between fork and exec only async-signal-safe
  // calls are allowed, since the caller may run other threads (a local server).
  std::vector<char*> argv = ovTestPointersOf(arguments);
  std::vector<char*> envp = ovTestPointersOf(environment);
  int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (output < 0) {
    throw std::runtime_error("ChildProgram: cannot open " + outputFile.string() + ": " +
                             std::strerror(errno));
  }
  int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  started_ = std::chrono::steady_clock::now();
  pid_ = ::fork();
  if (pid_ == 0) {
    ovTestPrepareChild(parent, input, output);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // close() may change errno, so the fork's error is kept first.
  const int forkError = errno;
  ::close(output);
  if (input >= 0) ::close(input);
  if (pid_ < 0)
    throw std::runtime_error(std::string("ChildProgram: fork: ") + std::strerror(forkError));
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidFd_ < 0) {
    // The destructor does not run when the constructor throws, so the child is ended and reaped
    // here.
    kill();
    throw std::runtime_error(std::string("ChildProgram: pidfd_open: ") + std::strerror(errno));
  }
}

ChildProgram::~ChildProgram() {
  kill();
  if (pidFd_ >= 0) ::close(pidFd_);
}

void ChildProgram::kill() {
  // After reaping, pid_ is -1, and passing that to ::kill() would signal every process the caller
  // may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int ignored = 0;
  while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

ChildProgram::Result ChildProgram::wait(std::chrono::milliseconds limit) {
  Result result;
  if (pid_ <= 0) return result;
  // The limit counts from the start, not from this call: with a limit of 60 s, a wait begun after
  // 20 s has 40 s left.
  const auto deadline = started_ + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd exited = {pidFd_, POLLIN, 0};
    // A negative timeout would make poll() wait without end, so a passed deadline becomes 0, which
    // still notices a child that has already exited.
    int ready = ::poll(&exited, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      kill();
      result.timedOut = true;
      break;
    }
    int status = 0;
    struct rusage usage {};
    pid_t done;
    while ((done = ::wait4(pid_, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    if (done == pid_) {
      result.exitStatus = statusOf(status);
      result.peakMemoryKiB = usage.ru_maxrss;
      // Fractions of a millisecond are cut off: 1 s and 250900 microseconds give 1250 ms.
      auto of = [](const timeval& time) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec));
      };
      result.processorTime = of(usage.ru_utime) + of(usage.ru_stime);
    }
    pid_ = -1;
    break;
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_);
  return result;
}

ChildProgram::Result ChildProgram::run(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment,
                                       const std::filesystem::path& outputFile,
                                       std::chrono::milliseconds limit) {
  ChildProgram child(arguments, environment, outputFile);
  return child.wait(limit);
}
