/*
 * Runs a program under ptrace and counts a moment on each side of every rename, sync or unlink its
 * threads make. run() forks the child, waits for its first stop, sets the trace options, then
 * loops on waitpid and resumes whichever thread stopped, until the program itself has ended. At a
 * call's entry callOf names it from the thread's memory and its links under /proc; at the exit the
 * loop relies on the number it kept from the entry. A Watchdog thread kills the program at the
 * time limit, which the loop sees as an ordinary end by signal.
 */
#include "testsupport/OVKilledAtWrite.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "testsupport/ChildProgram.h"

namespace {

// A number added here needs a case in callOf too, or the call is recorded as "?".
bool isCommit(uint64_t number) {
  switch (number) {
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_unlink:
    case SYS_unlinkat:
      return true;
    default:
      return false;
  }
}

// The text at `address` in the memory of thread `tid`, read a page at most at a time so that
// no read runs past the end of the text into memory that is not mapped.
std::string textAt(pid_t tid, uint64_t address) {
  const std::string memory = "/proc/" + std::to_string(tid) + "/mem";
  const int fd = ::open(memory.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  std::string text;
  char buffer[256];
  while (text.size() < 4096) {
    // For an address 16 bytes before the end of a page, the first read takes 16 bytes and the next
    // starts on the new page with up to 256.
    const size_t toPageEnd = 4096 - address % 4096;
    const ssize_t got =
        ::pread(fd, buffer, std::min(sizeof buffer, toPageEnd), static_cast<off_t>(address));
    if (got <= 0) break;
    const char* end = static_cast<const char*>(std::memchr(buffer, '\0', static_cast<size_t>(got)));
    text.append(static_cast<const char*>(buffer), end ? end : buffer + got);
    if (end) break;
    address += static_cast<uint64_t>(got);
  }
  ::close(fd);
  return text;
}

// What the link `name` under /proc/<tid>/ names.
std::string linkOf(pid_t tid, const std::string& name) {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/" + std::to_string(tid) + "/" + name, ignored)
      .string();
}

// A path argument of thread `tid` as the kernel resolves it against `folder` (a descriptor or
// AT_FDCWD).
std::string pathAt(pid_t tid, int folder, uint64_t address) {
  const std::string path = textAt(tid, address);
  if (path.starts_with("/")) return path;
  // The result is joined, not normalised: "../a" in a thread working in /tmp/x gives
  // "/tmp/x/../a".
  return linkOf(tid, folder == AT_FDCWD ? "cwd" : "fd/" + std::to_string(folder)) + "/" + path;
}

// The call `info` enters, named with the file it commits.
std::string callOf(pid_t tid, const __ptrace_syscall_info& info) {
  const auto& args = info.entry.args;
  switch (info.entry.nr) {
    case SYS_rename:
      return "rename " + pathAt(tid, AT_FDCWD, args[1]);
    case SYS_renameat:
    case SYS_renameat2:
      // Arguments arrive as unsigned 64-bit values; the cast to int turns AT_FDCWD back into the
      // negative number pathAt compares with.
      return "rename " + pathAt(tid, static_cast<int>(args[2]), args[3]);
    case SYS_fsync:
      return "fsync " + linkOf(tid, "fd/" + std::to_string(args[0]));
    case SYS_fdatasync:
      return "fdatasync " + linkOf(tid, "fd/" + std::to_string(args[0]));
    case SYS_unlink:
      return "unlink " + pathAt(tid, AT_FDCWD, args[0]);
    case SYS_unlinkat:
      return "unlink " + pathAt(tid, static_cast<int>(args[0]), args[1]);
    default:
      return "?";
  }
}

// Kills the program once the limit has passed, unless it ended before.
class Watchdog {
 public:
  Watchdog(pid_t pid, std::chrono::milliseconds limit)
      : thread_([this, pid, limit] {
          std::unique_lock lock(mutex_);
          // False only when the limit passed with done_ still unset, so a program that ended in
          // time is not reported as timed out.
          if (!ended_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            ::kill(pid, SIGKILL);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool fired_ = false;
  // Declared last, so that the mutex, the condition and the flags exist before the thread that
  // uses them starts.
  std::thread thread_;
};

}  // namespace

OVKilledAtWrite::Result OVKilledAtWrite::run(const std::vector<std::string>& arguments,
                                             const std::vector<std::string>& environment,
                                             const std::filesystem::path& outputFile,
                                             std::optional<size_t> killAt,
                                             std::chrono::milliseconds limit) {
  if (arguments.empty()) throw std::runtime_error("OVKilledAtWrite: no program");
  std::vector<char*> argv = ovTestPointersOf(arguments);
  // The leak check at a sanitized program's exit stops its threads with ptrace, which a traced
  // program cannot do: it would fail the program.
  std::vector<std::string> traceable = environment;
  auto asan = std::find_if(traceable.begin(), traceable.end(), [](const std::string& entry) {
    return entry.starts_with("ASAN_OPTIONS=");
  });
  // "ASAN_OPTIONS=a=1" becomes "ASAN_OPTIONS=a=1:detect_leaks=0"; coming last, the setting
  // overrides an earlier one in the same entry.
  if (asan == traceable.end()) {
    traceable.push_back("ASAN_OPTIONS=detect_leaks=0");
  } else {
    *asan += ":detect_leaks=0";
  }
  std::vector<char*> envp = ovTestPointersOf(traceable);
  const int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (output < 0) throw std::runtime_error("OVKilledAtWrite: cannot open " + outputFile.string());
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ovTestPrepareChild(parent, input, output);
    // After this the child stops itself, which gives the parent time to set its options before
    // execve. Exit status 126 makes the parent throw, as it sees no stop; 127, a failed execve,
    // comes back as the result's exitStatus.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::raise(SIGSTOP);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(output);
  if (input >= 0) ::close(input);
  if (pid < 0) throw std::runtime_error("OVKilledAtWrite: fork failed");

  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    throw std::runtime_error("OVKilledAtWrite: the program did not stop to be traced");
  }
  // The program's own threads, not the programs it starts.
  const long options =
      PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(options)) != 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    throw std::runtime_error(std::string("OVKilledAtWrite: ptrace: ") + std::strerror(errno));
  }

  Result result;
  Watchdog watchdog(pid, limit);
  std::set<pid_t> started{pid};
  // The stop at a call's exit does not carry the call's number, so it is kept per thread from the
  // entry.
  std::map<pid_t, uint64_t> inCall;
  ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  for (;;) {
    // __WALL includes threads made by clone. Since -1 matches any child, a caller cannot count on
    // waiting for another child of its own while this loop runs.
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == pid) {
        // An end by SIGKILL, for instance, gives 128 + 9 = 137.
        result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int signal = WSTOPSIG(status);
    // Stops that come from the tracing itself resume with signal 0; a signal meant for the program
    // has to be handed on, or the program would never get it.
    int deliver = 0;
    if (signal == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0) {
        bool moment = false;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
          inCall[tid] = info.entry.nr;
          moment = isCommit(info.entry.nr);
          if (moment && !result.killedAt) result.calls.push_back(callOf(tid, info));
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
          moment = isCommit(inCall[tid]);
          inCall.erase(tid);
        }
        if (moment && !result.killedAt) {
          ++result.moments;
          // With one thread, killAt 3 stops the program at the entry of its second counted call: 1
          // and 2 were the two sides of the first. That second call is already in calls. Once
          // killedAt is set nothing more is counted, and the loop goes on only to collect the end.
          // A killAt of 0, or beyond the last moment, never matches.
          if (killAt && result.moments == *killAt) {
            result.killedAt = result.moments;
            ::kill(pid, SIGKILL);
          }
        }
      }
    } else if (signal == SIGTRAP && (status >> 16) != 0) {
      // A clone or exec event: a new thread is traced already.
    } else if (signal == SIGSTOP && !started.count(tid)) {
      // A new thread's first SIGSTOP comes from being attached and is swallowed; a later one is
      // delivered.
      started.insert(tid);
    } else {
      deliver = signal;
    }
    ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  result.timedOut = watchdog.fired();
  return result;
}
