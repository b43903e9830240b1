#include "foundation/platform/OVProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;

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

// Moves the input into the program and both outputs out of it until the program has closed
// its outputs.
void exchange(FileDescriptor& input, const std::string& inputBytes, FileDescriptor& output,
              FileDescriptor& errors, OVProcessResult& result) {
  SigpipeGuard sigpipe;
  size_t written = 0;
  if (input.valid()) {
    if (inputBytes.empty())
      input.reset();
    else
      setNonBlocking(input.get());
  }
  setNonBlocking(output.get());
  setNonBlocking(errors.get());

  while (input.valid() || output.valid() || errors.valid()) {
    struct pollfd fds[3];
    nfds_t count = 0;
    auto watch = [&](FileDescriptor& fd, short events) {
      if (fd.valid()) fds[count++] = {fd.get(), events, 0};
    };
    watch(input, POLLOUT);
    watch(output, POLLIN);
    watch(errors, POLLIN);
    if (::poll(fds, count, -1) < 0) {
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
  exchange(input.write, request.standardInput.value_or(std::string()), output.read, errors.read,
           result);
  waitForExit(pid, result);
  return result;
}
