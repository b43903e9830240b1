#include "foundation/platform/OVProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "foundation/platform/OVFileDescriptor.h"

extern char** environ;

namespace {

struct Pipe {
  OVFileDescriptor read;
  OVFileDescriptor write;

  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
  }
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Writing to a pipe whose reader has gone raises SIGPIPE, whose default action ends the whole
// process. While one of these lives the calling thread holds SIGPIPE back; a SIGPIPE that our
// own writes raised is taken off the thread again before the old mask returns.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (raised_ && !wasPending_) {
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, SIGPIPE);
      struct timespec immediately {};
      while (::sigtimedwait(&only, nullptr, &immediately) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void noteRaised() { raised_ = true; }

 private:
  sigset_t previous_;
  bool wasPending_ = false;
  bool raised_ = false;
};

bool drain(int fd, std::string& into) {
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of file or a read error: either way nothing more comes
  }
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Tells when the child has exited without reaping it: through a pidfd where the kernel has
// them, else by asking at short intervals.
class ChildWatch {
 public:
  explicit ChildWatch(pid_t pid)
      : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

  int pollDescriptor() const { return pidfd_.get(); }
  // How long one poll may wait before exited() must be asked again, in milliseconds.
  int pollInterval() const { return pidfd_ ? -1 : 20; }

  bool exited() {
    if (exited_) return true;
    siginfo_t info{};
    int result;
    do {
      result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    exited_ = result < 0 || info.si_pid == pid_;
    return exited_;
  }

 private:
  pid_t pid_;
  OVFileDescriptor pidfd_;
  bool exited_ = false;
};

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT32_MAX));
}

// Moves the input into the program and both outputs out of it until the program has exited,
// killing it at `deadline`. True when it had to be killed.
bool exchange(pid_t pid, OVFileDescriptor& input, const std::string& inputBytes,
              OVFileDescriptor& output, OVFileDescriptor& errors,
              std::chrono::steady_clock::time_point deadline, OVProcessResult& result) {
  SigpipeGuard sigpipe;
  ChildWatch child(pid);
  size_t written = 0;
  if (input.valid()) {
    if (inputBytes.empty())
      input.reset();
    else
      setNonBlocking(input.get());
  }
  setNonBlocking(output.get());
  setNonBlocking(errors.get());

  bool killed = false;
  while (!child.exited()) {
    int wait = millisecondsUntil(deadline);
    if (wait == 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (killed) wait = -1;  // SIGKILL cannot be ignored; its exit comes next
    if (child.pollInterval() >= 0 && (wait < 0 || wait > child.pollInterval())) {
      wait = child.pollInterval();
    }

    struct pollfd fds[4];
    nfds_t count = 0;
    auto watch = [&](int fd, short events) {
      if (fd >= 0) fds[count++] = {fd, events, 0};
    };
    watch(input.get(), POLLOUT);
    watch(output.get(), POLLIN);
    watch(errors.get(), POLLIN);
    watch(child.pollDescriptor(), POLLIN);
    if (::poll(fds, count, wait) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (input.valid() && fds[i].fd == input.get()) {
        ssize_t sent =
            ::write(input.get(), inputBytes.data() + written, inputBytes.size() - written);
        if (sent > 0) written += static_cast<size_t>(sent);
        if (sent < 0 && errno == EPIPE) sigpipe.noteRaised();
        bool retry = sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
        if ((sent < 0 && !retry) || written == inputBytes.size()) input.reset();
      } else if (output.valid() && fds[i].fd == output.get()) {
        if (!drain(output.get(), result.standardOutput)) output.reset();
      } else if (errors.valid() && fds[i].fd == errors.get()) {
        if (!drain(errors.get(), result.standardError)) errors.reset();
      }
    }
  }
  // What the program wrote before it exited is still in the pipes. A program it left running
  // may hold them open and write on; that is not waited for.
  if (output.valid()) drain(output.get(), result.standardOutput);
  if (errors.valid()) drain(errors.get(), result.standardError);
  return killed;
}

void waitForExit(pid_t pid, OVProcessResult& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return;
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.terminatedBySignal = true;
    result.exitStatus = 128 + WTERMSIG(status);
  }
}

}  // namespace

OVProcessResult ovu_runProcess(const OVProcessRequest& request, OVError* error) {
  OVProcessResult result;
  if (request.arguments.empty() || request.arguments.front().empty()) {
    ovu_setPOSIXError(error, EINVAL, "No program to run");
    return result;
  }
  const std::string& program = request.arguments.front();

  Pipe input, output, errors;
  bool feedsInput = request.standardInput.has_value();
  if ((feedsInput && !input.open()) || !output.open() || !errors.open()) {
    ovu_setPOSIXError(error, errno, "Cannot make a pipe for " + program);
    return result;
  }

  SpawnActions actions;
  if (feedsInput) {
    ::posix_spawn_file_actions_adddup2(actions.get(), input.read.get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(actions.get(), output.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), errors.write.get(), STDERR_FILENO);
  // Descriptors the caller opened without O_CLOEXEC (or another thread opened just now) would
  // otherwise live on in the program and whatever it starts.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (!request.workingDirectory.empty()) {
    ::posix_spawn_file_actions_addchdir_np(actions.get(), request.workingDirectory.c_str());
  }

  // The program starts with no blocked signals and the default SIGPIPE action, whatever this
  // thread holds back or this process ignores.
  SpawnAttributes attributes;
  sigset_t none, pipeOnly;
  sigemptyset(&none);
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  ::posix_spawnattr_setsigdefault(attributes.get(), &pipeOnly);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(request.arguments.size() + 1);
  for (const std::string& argument : request.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  bool searchPath = program.find('/') == std::string::npos;
  int spawned = searchPath ? ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(),
                                            argv.data(), environ)
                           : ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(),
                                           argv.data(), environ);
  if (spawned != 0) {
    ovu_setPOSIXError(error, spawned, "Cannot start " + program);
    return result;
  }
  result.launched = true;

  input.read.reset();
  output.write.reset();
  errors.write.reset();
  auto deadline = std::chrono::steady_clock::now() + request.timeout;
  result.timedOut = exchange(pid, input.write, request.standardInput.value_or(std::string()),
                             output.read, errors.read, deadline, result);
  waitForExit(pid, result);
  if (result.timedOut) {
    ovu_setError(error, kOVPOSIXErrorDomain, ETIMEDOUT,
                 program + " did not finish within " + std::to_string(request.timeout.count()) +
                     " ms and was killed");
  }
  return result;
}

void ovu_closeDescriptorsOnExec() {
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 know no CLOSE_RANGE_CLOEXEC: one descriptor at a time.
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return;
  while (const struct dirent* entry = ::readdir(listing)) {
    int fd = -1;
    const std::string_view name = entry->d_name;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() ||
        fd <= STDERR_FILENO || fd == ::dirfd(listing)) {
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(listing);
}
