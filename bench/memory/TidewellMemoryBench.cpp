// Tidewell's memory at rest beside a bare Qt Widgets program showing one window: the
// proportional set size (PSS) and the resident set of each, once its memory stopped changing,
// the medians of alternating runs, and their ratio. Tidewell runs as a new user would run it:
// installed under ~/Applications/Tidewell of a fresh home, unprivileged, its licence window
// shown and no web page opened. Both run alone on a virtual display (Xvfb) of their own.
//
//   ov_tidewell_memory_bench <programs folder> <bare Qt program> [--rounds=N]
//
// Run as root, the programs run as the user "nobody" (Tidewell refuses root), through setpriv.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/ChildProgram.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Memory {
  long pssKiB = 0;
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

std::optional<Memory> memoryOf(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory memory;
  bool pss = false;
  bool rss = false;
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0) pss = (memory.pssKiB = std::atol(line.c_str() + 4)) > 0;
    if (line.rfind("Rss:", 0) == 0) rss = (memory.rssKiB = std::atol(line.c_str() + 4)) > 0;
  }
  if (!pss || !rss) return std::nullopt;
  return memory;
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

// Starts `program` in a fresh home on `display`, waits until its memory has not changed by more
// than a quarter of a percent for two seconds, measures and ends it.
Memory measureAtRest(const fs::path& program, const fs::path& home, const std::string& display,
                     const RunAs& user, bool expectNoWebEngine) {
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
  const fs::path output = home.parent_path() / (home.filename().string() + ".out");
  ChildProgram child(arguments, environment, output);

  constexpr int kSteadySamples = 10;  // two seconds at 200 ms
  std::vector<long> samples;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::optional<Memory> last;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    last = memoryOf(child.pid());
    if (!last) {
      throw std::runtime_error(program.filename().string() + " ended early: " + fileText(output));
    }
    samples.push_back(last->pssKiB);
    if (samples.size() < kSteadySamples) continue;
    const auto window = samples.end() - kSteadySamples;
    const auto [low, high] = std::minmax_element(window, samples.end());
    if (*high - *low <= *high / 400) {
      if (expectNoWebEngine && mapsTheWebEngine(child.pid())) {
        throw std::runtime_error("Tidewell loaded the web engine with no web page shown");
      }
      return *last;
    }
  }
  throw std::runtime_error(program.filename().string() + " never came to rest");
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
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

    std::vector<Memory> tidewell;
    std::vector<Memory> yardstick;
    for (int round = 0; round < rounds; ++round) {
      // Taking turns, a different program first each round.
      for (int turn = 0; turn < 2; ++turn) {
        const fs::path home =
            scratch / ("home-" + std::to_string(round) + "-" + std::to_string(turn));
        if ((round + turn) % 2 == 0) {
          const fs::path installed = home / "Applications" / "Tidewell";
          fs::create_directories(installed);
          for (const fs::directory_entry& entry : fs::directory_iterator(programs)) {
            if (entry.is_regular_file()) {
              fs::copy_file(entry.path(), installed / entry.path().filename());
            }
          }
          tidewell.push_back(
              measureAtRest(installed / "Tidewell", home, display.name(), user, true));
        } else {
          fs::create_directories(home);
          yardstick.push_back(
              measureAtRest(scratch / "bare" / bare.filename(), home, display.name(), user, false));
        }
      }
    }

    const auto pss = [](const std::vector<Memory>& runs) {
      std::vector<long> values;
      for (const Memory& memory : runs) values.push_back(memory.pssKiB);
      return median(values);
    };
    const auto rss = [](const std::vector<Memory>& runs) {
      std::vector<long> values;
      for (const Memory& memory : runs) values.push_back(memory.rssKiB);
      return median(values);
    };
    const double ratio = static_cast<double>(pss(tidewell)) / static_cast<double>(pss(yardstick));
    std::printf(
        "Tidewell at rest (licence window, no web page opened) vs a bare Qt Widgets window, "
        "on Xvfb (medians of %d runs each)\n",
        rounds);
    std::printf("  %-28s %12s %12s\n", "", "PSS (KiB)", "RSS (KiB)");
    std::printf("  %-28s %12ld %12ld\n", "Tidewell at rest", pss(tidewell), rss(tidewell));
    std::printf("  %-28s %12ld %12ld\n", "bare Qt Widgets window", pss(yardstick), rss(yardstick));
    std::printf("  %-28s %12.2f %12.2f   (goal: PSS at most 1.5)%s\n", "ratio Tidewell / bare",
                ratio, static_cast<double>(rss(tidewell)) / static_cast<double>(rss(yardstick)),
                ratio <= 1.5 ? "" : "  MISSED");
  } catch (const std::exception& failure) {
    std::cerr << "memory benchmark: " << failure.what() << "\n";
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return status;
}
