#include "foundation/platform/OVProcessInfo.h"

#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <vector>

namespace {

// The log stamps every line with both ids, and each read would be a system call. They are
// remembered; a forked child has ids of its own, so it forgets them (a child started by
// posix_spawn or vfork runs no code of ours before it execs).
std::atomic<int> rememberedProcessId{0};
thread_local unsigned rememberedThreadNumber = 0;

void forgetIdsInForkedChild() {
  rememberedProcessId.store(0, std::memory_order_relaxed);
  rememberedThreadNumber = 0;
}

void forgetIdsOnFork() {
  static const bool registered = (pthread_atfork(nullptr, nullptr, &forgetIdsInForkedChild), true);
  (void)registered;
}

// Runs getpwuid_r for the effective user and hands the entry to use, or nothing.
template <class Use>
void withPasswordEntry(Use use) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found != nullptr) use(*found);
}

}  // namespace

std::string ovu_userName() {
  std::string name;
  withPasswordEntry([&](const struct passwd& entry) {
    if (entry.pw_name != nullptr) name = entry.pw_name;
  });
  return name;
}

std::filesystem::path ovu_homeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  std::filesystem::path folder;
  withPasswordEntry([&](const struct passwd& entry) {
    if (entry.pw_dir != nullptr && entry.pw_dir[0] == '/') folder = entry.pw_dir;
  });
  return folder;
}

namespace {

// What /proc/self/exe links to, or empty when it cannot be read. Read as text, so that the
// folder of the program is cut from it rather than parsed twice. The kernel gives no more than
// PATH_MAX for the link.
std::string executableText() {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace

std::filesystem::path ovu_executablePath() { return executableText(); }

std::filesystem::path ovu_executableFolder() {
  std::string executable = executableText();
  const size_t slash = executable.rfind('/');
  if (slash == std::string::npos) return {};
  executable.resize(slash == 0 ? 1 : slash);
  return executable;
}

int ovu_processId() {
  int id = rememberedProcessId.load(std::memory_order_relaxed);
  if (id != 0) return id;
  forgetIdsOnFork();
  id = static_cast<int>(getpid());
  rememberedProcessId.store(id, std::memory_order_relaxed);
  return id;
}

unsigned ovu_effectiveUserId() { return static_cast<unsigned>(geteuid()); }

unsigned ovu_threadNumber() {
  if (rememberedThreadNumber != 0) return rememberedThreadNumber;
  forgetIdsOnFork();
  rememberedThreadNumber = static_cast<unsigned>(syscall(SYS_gettid));
  return rememberedThreadNumber;
}

OVSettingsEnvironment ovu_currentSettingsEnvironment(std::string programName) {
  auto environmentValue = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  OVSettingsEnvironment environment;
  environment.home = ovu_homeFolder();
  environment.xdgDataHome = environmentValue("XDG_DATA_HOME");
  environment.xdgConfigHome = environmentValue("XDG_CONFIG_HOME");
  environment.xdgRuntimeDir = environmentValue("XDG_RUNTIME_DIR");
  environment.executableFolder = ovu_executableFolder();
  environment.programName = std::move(programName);
  environment.userName = ovu_userName();
  return environment;
}

void ovu_limitAllocatorHeaps(int heaps) { mallopt(M_ARENA_MAX, heaps); }

void ovu_returnFreedMemory() { malloc_trim(0); }
