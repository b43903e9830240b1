// Tidewell's memory at rest beside a bare Qt Widgets program showing one window: the
// proportional set size (PSS) and the resident set of each, once their memory stopped changing,
// the medians of several rounds, and their ratio. Tidewell runs as a user would run it:
// installed under ~/Applications/Tidewell, unprivileged, in three homes: a fresh one (its
// licence window shown), an enrolled one (the registered page), and an enrolled one whose
// server named an https app store page for which no app store certificate is installed (no page
// can be shown). No web page is opened in any of them, and the web engine must stay unloaded;
// Tidewell's log must show that it reached the page of its home (and, in the third, that it
// looked at the app store page) before its memory counts as at rest. Each round starts Tidewell
// and the bare window side by side, at the same time, on one virtual display (Xvfb) made for
// the benchmark.
//
// The judged PSS is each program's as on a machine running only it and its display: a page
// counts in full, or split with the display server when that maps it too, and no other process
// takes a share. The kernel's own PSS also divides a page among every unrelated process that
// maps it (another Qt program shares most of the bare window's pages), so it shrinks the bare
// window far more than Tidewell and moves the ratio with whatever else the machine runs; it is
// shown beside, not judged. Telling which pages the display maps needs the page frames of
// /proc/<pid>/pagemap, which only root may read; otherwise the ratio is judged on the resident
// sets, which count every page in full.
//
//   ov_tidewell_memory_bench <programs folder> <bare Qt program> [--rounds=N]
//
// Run as root, the programs run as the user "nobody" (Tidewell refuses root), through setpriv.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVUserDefaults.h"
#include "testsupport/ChildProgram.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/TestPKI.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Memory {
  long pssKiB = 0;        // judged: shared with the display server only
  long kernelPssKiB = 0;  // the kernel's, shared with every process on the machine
  long rssKiB = 0;
};

std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program of that name along PATH.
fs::path onPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    const size_t end = std::min(folders.find(':', start), folders.size());
    const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  throw std::runtime_error(name + " not found on PATH (package xvfb or util-linux)");
}

// The kernel's figures; nothing once the process has ended.
std::optional<Memory> kernelMemoryOf(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory memory;
  bool pss = false;
  bool rss = false;
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0) pss = (memory.kernelPssKiB = std::atol(line.c_str() + 4)) > 0;
    if (line.rfind("Rss:", 0) == 0) rss = (memory.rssKiB = std::atol(line.c_str() + 4)) > 0;
  }
  if (!pss || !rss) return std::nullopt;
  return memory;
}

// How many times the process maps each resident page frame. Empty when the frames are hidden
// (only root sees them).
std::unordered_map<uint64_t, int> pageFrames(pid_t pid) {
  std::unordered_map<uint64_t, int> frames;
  const std::string process = "/proc/" + std::to_string(pid);
  std::ifstream maps(process + "/maps");
  const int pagemap = ::open((process + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return frames;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  std::vector<uint64_t> entries;
  for (std::string line; std::getline(maps, line);) {
    uint64_t begin = 0;
    uint64_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    range >> std::hex >> begin >> dash >> end;
    if (line.find("[vsyscall]") != std::string::npos || end <= begin) continue;
    entries.resize((end - begin) / pageSize);
    const ssize_t bytes = ::pread(pagemap, entries.data(), entries.size() * sizeof(uint64_t),
                                  static_cast<off_t>(begin / pageSize * sizeof(uint64_t)));
    for (ssize_t i = 0; i < bytes / static_cast<ssize_t>(sizeof(uint64_t)); ++i) {
      constexpr uint64_t kPresent = uint64_t{1} << 63;
      constexpr uint64_t kFrame = (uint64_t{1} << 55) - 1;
      if ((entries[i] & kPresent) != 0 && (entries[i] & kFrame) != 0) {
        ++frames[entries[i] & kFrame];
      }
    }
  }
  ::close(pagemap);
  return frames;
}

// The PSS of `program` counting as sharers only itself and the display server; nothing when
// the page frames are hidden.
std::optional<long> pssBesideDisplay(pid_t program, pid_t display) {
  const std::unordered_map<uint64_t, int> own = pageFrames(program);
  if (own.empty()) return std::nullopt;
  const std::unordered_map<uint64_t, int> server = pageFrames(display);
  const double pageKiB = static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
  double kib = 0;
  for (const auto& [frame, count] : own) {
    const auto shared = server.find(frame);
    kib += pageKiB * count / (count + (shared == server.end() ? 0 : shared->second));
  }
  return static_cast<long>(kib + 0.5);
}

bool mapsTheWebEngine(pid_t pid) {
  return fileText("/proc/" + std::to_string(pid) + "/maps").find("libQt6WebEngineCore") !=
         std::string::npos;
}

// A virtual display of its own; the server tells its number once it listens.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& folder)
      : output_(folder / "xvfb.out"),
        server_({onPath("Xvfb").string(), "-displayfd", "1", "-screen", "0", "1280x1024x24",
                 "-nolisten", "tcp"},
                {}, output_) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = fileText(output_);
      const size_t digit = text.find_first_of("0123456789");
      if (digit != std::string::npos && text.find('\n', digit) != std::string::npos) {
        name_ = ":" + std::to_string(std::atoi(text.c_str() + digit));
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("Xvfb did not start: " + fileText(output_));
  }
  const std::string& name() const { return name_; }
  pid_t pid() const { return server_.pid(); }

 private:
  fs::path output_;
  ChildProgram server_;
  std::string name_;
};

// The user the programs run as: this one, or "nobody" when this is root.
struct RunAs {
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

RunAs runAs() {
  RunAs user;
  if (::geteuid() != 0) return user;
  const struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) throw std::runtime_error("no user nobody to run the programs as");
  user.switchUser = true;
  user.uid = nobody->pw_uid;
  user.gid = nobody->pw_gid;
  return user;
}

void handOver(const fs::path& tree, const RunAs& user) {
  if (!user.switchUser) return;
  if (::chown(tree.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("chown failed");
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
    if (::lchown(entry.path().c_str(), user.uid, user.gid) != 0) {
      throw std::runtime_error("chown failed");
    }
  }
}

// One program started in a fresh home on the display, and the samples of its memory.
class RunningProgram {
 public:
  RunningProgram(const fs::path& program, const fs::path& home, const std::string& display,
                 const RunAs& user)
      : name_(program.filename().string()),
        output_(home.parent_path() / (home.filename().string() + ".out")) {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    fs::permissions(home, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    handOver(home, user);
    std::vector<std::string> arguments;
    if (user.switchUser) {
      arguments = {onPath("setpriv").string(), "--reuid=" + std::to_string(user.uid),
                   "--regid=" + std::to_string(user.gid), "--clear-groups", "--"};
    }
    arguments.push_back(program.string());
    const std::vector<std::string> environment = {"HOME=" + home.string(), "DISPLAY=" + display,
                                                  "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                                  "PATH=/usr/bin:/bin"};
    child_ = std::make_unique<ChildProgram>(arguments, environment, output_);
  }

  pid_t pid() const { return child_->pid(); }

  // Takes one sample; true once the PSS has not changed by more than a quarter of a percent
  // for two seconds (ten samples).
  bool sampleAndRest() {
    constexpr size_t kSteadySamples = 10;
    const std::optional<Memory> memory = kernelMemoryOf(child_->pid());
    if (!memory) throw std::runtime_error(name_ + " ended early: " + fileText(output_));
    samples_.push_back(memory->kernelPssKiB);
    if (samples_.size() < kSteadySamples) return false;
    const auto [low, high] = std::minmax_element(samples_.end() - kSteadySamples, samples_.end());
    return *high - *low <= *high / 400;
  }

  Memory measure(pid_t display) const {
    std::optional<Memory> memory = kernelMemoryOf(child_->pid());
    if (!memory) throw std::runtime_error(name_ + " ended early: " + fileText(output_));
    memory->pssKiB = pssBesideDisplay(child_->pid(), display).value_or(-1);
    return *memory;
  }

 private:
  std::string name_;
  fs::path output_;
  std::unique_ptr<ChildProgram> child_;
  std::vector<long> samples_;
};

// A home Tidewell is measured in, and the line of Tidewell's log that shows it got there.
struct HomeKind {
  const char* name;
  bool enrolled;
  std::string appStorePageURL;  // empty for none
  const char* logged;
};

const HomeKind kHomeKinds[] = {
    {"never enrolled (licence)", false, "", "Change UI state to 0"},
    {"enrolled (registered page)", true, "", "Change UI state to 3"},
    // A closed local port: nothing is fetched even if a page were loaded.
    {"enrolled, store page, no cert", true, "https://127.0.0.1:1/apps",
     "App store page https://127.0.0.1:1/apps not shown: no app store certificate"},
};

// Tidewell's settings in `home`, installed in `installed`, as it computes them itself.
OVSettings tidewellSettings(const fs::path& home, const fs::path& installed) {
  OVSettingsEnvironment environment;
  environment.home = home;
  environment.executableFolder = installed;
  environment.programName = "Tidewell";
  return OVSettings::defaultsFrom(environment);
}

// Makes `home` the kind of home `kind` names; answers the folder of Tidewell's log files.
fs::path prepareHome(const HomeKind& kind, const fs::path& home, const fs::path& installed,
                     TestPKI& pki) {
  OVSettings settings = tidewellSettings(home, installed);
  if (kind.enrolled) {
    // Enrolled with a server that is not there: a resting Tidewell sends nothing.
    ovTestProvisionDevice(settings, pki, "https://127.0.0.1:1/checkin", "bench-device");
    OVUserDefaults defaults = OVUserDefaults::standardUserDefaults(settings);
    bool written = defaults.setObject("DontShowEULA", OVPlistValue(true));
    if (!kind.appStorePageURL.empty()) {
      written =
          written && defaults.setObject("AppStorePageURL", OVPlistValue(kind.appStorePageURL));
    }
    if (!written) throw std::runtime_error("cannot write the user defaults of " + home.string());
  }
  return getClientDataDirectoryURL(settings);
}

// What Tidewell logged so far in `folder` (every log file of it there).
std::string tidewellLog(const fs::path& folder) {
  std::string text;
  std::error_code missing;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, missing)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ovlog", 0) == 0 && entry.path().extension() == ".txt") {
      text += fileText(entry.path());
    }
  }
  return text;
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long medianOf(const std::vector<Memory>& runs, long Memory::*field) {
  std::vector<long> values;
  for (const Memory& memory : runs) values.push_back(memory.*field);
  return median(values);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> paths;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(std::atoi(argv[i] + 9), 1);
    } else {
      paths.push_back(fs::absolute(argv[i]));
    }
  }
  if (paths.size() != 2) {
    std::cerr << "usage: " << argv[0] << " <programs folder> <bare Qt program> [--rounds=N]\n";
    return 2;
  }
  const fs::path programs = paths[0];
  const fs::path bare = paths[1];
  std::string pattern = (fs::temp_directory_path() / "ovmemory.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "memory benchmark: mkdtemp failed\n";
    return 1;
  }
  const fs::path scratch = pattern;
  int status = 0;
  try {
    const RunAs user = runAs();
    fs::permissions(scratch, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The bare program is copied too, so that both start from files the user may read.
    fs::create_directories(scratch / "bare");
    fs::copy_file(bare, scratch / "bare" / bare.filename());
    handOver(scratch / "bare", user);
    VirtualDisplay display(scratch);

    TestPKI pki(scratch / "pki");
    struct Row {
      const HomeKind* kind;
      std::vector<Memory> tidewell;
      std::vector<Memory> yardstick;
    };
    std::vector<Row> rows;
    for (const HomeKind& kind : kHomeKinds) {
      Row row{&kind, {}, {}};
      for (int round = 0; round < rounds; ++round) {
        const std::string tag = std::to_string(rows.size()) + "-" + std::to_string(round);
        const fs::path tidewellHome = scratch / ("tidewell-" + tag);
        const fs::path installed = tidewellHome / "Applications" / "Tidewell";
        fs::create_directories(installed);
        for (const fs::directory_entry& entry : fs::directory_iterator(programs)) {
          if (entry.is_regular_file()) {
            fs::copy_file(entry.path(), installed / entry.path().filename());
          }
        }
        const fs::path logFolder = prepareHome(kind, tidewellHome, installed, pki);
        const fs::path bareHome = scratch / ("bare-" + tag);
        fs::create_directories(bareHome);
        // Side by side: both start together, a different one first each round.
        std::optional<RunningProgram> tidewellProgram;
        std::optional<RunningProgram> bareProgram;
        for (int turn = 0; turn < 2; ++turn) {
          if ((round + turn) % 2 == 0) {
            tidewellProgram.emplace(installed / "Tidewell", tidewellHome, display.name(), user);
          } else {
            bareProgram.emplace(scratch / "bare" / bare.filename(), bareHome, display.name(), user);
          }
        }
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        for (;;) {
          if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(std::string("Tidewell (") + kind.name +
                                     ") never came to rest, or never logged \"" + kind.logged +
                                     "\"");
          }
          std::this_thread::sleep_for(200ms);
          if (mapsTheWebEngine(tidewellProgram->pid())) {
            throw std::runtime_error(std::string("Tidewell (") + kind.name +
                                     ") loaded the web engine with no web page shown");
          }
          const bool tidewellRests = tidewellProgram->sampleAndRest();
          const bool bareRests = bareProgram->sampleAndRest();
          if (tidewellRests && bareRests &&
              tidewellLog(logFolder).find(kind.logged) != std::string::npos) {
            break;
          }
        }
        if (mapsTheWebEngine(tidewellProgram->pid())) {
          throw std::runtime_error(std::string("Tidewell (") + kind.name +
                                   ") loaded the web engine with no web page shown");
        }
        row.tidewell.push_back(tidewellProgram->measure(display.pid()));
        row.yardstick.push_back(bareProgram->measure(display.pid()));
      }
      rows.push_back(std::move(row));
    }

    const bool framesSeen = medianOf(rows.front().tidewell, &Memory::pssKiB) >= 0;
    std::printf(
        "Tidewell at rest (no web page opened) vs a bare Qt Widgets window, side by side on one "
        "Xvfb (medians of %d rounds per home)\n",
        rounds);
    std::printf("  %-38s %12s %12s %12s\n", "", "PSS (KiB)", "RSS (KiB)", "machine PSS");
    const auto line = [](const std::string& name, const std::vector<Memory>& runs) {
      std::printf("  %-38s %12ld %12ld %12ld\n", name.c_str(), medianOf(runs, &Memory::pssKiB),
                  medianOf(runs, &Memory::rssKiB), medianOf(runs, &Memory::kernelPssKiB));
    };
    std::vector<Memory> allBare;
    for (const Row& row : rows) {
      line(std::string("Tidewell, ") + row.kind->name, row.tidewell);
      allBare.insert(allBare.end(), row.yardstick.begin(), row.yardstick.end());
    }
    line("bare Qt Widgets window", allBare);
    for (const Row& row : rows) {
      const auto quotient = [&](long Memory::*field) {
        return static_cast<double>(medianOf(row.tidewell, field)) /
               static_cast<double>(medianOf(row.yardstick, field));
      };
      const double ratio = quotient(framesSeen ? &Memory::pssKiB : &Memory::rssKiB);
      std::printf("  %-38s %12.2f %12.2f %12.2f   (goal: PSS at most 1.5)%s\n",
                  (std::string("ratio, ") + row.kind->name).c_str(), ratio,
                  quotient(&Memory::rssKiB), quotient(&Memory::kernelPssKiB),
                  ratio <= 1.5 ? "" : "  MISSED");
    }
    std::printf(
        "  PSS: shared only with the display server; machine PSS: the kernel's, shared with every "
        "process here, which the goal does not judge\n");
    if (!framesSeen) {
      std::printf("  (page frames are readable by root only: the goal is judged on RSS)\n");
    }
  } catch (const std::exception& failure) {
    std::cerr << "memory benchmark: " << failure.what() << "\n";
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return status;
}
