// Tidewell's memory at rest beside a bare Qt Widgets program showing one window: the kernel's
// proportional set size (PSS, from smaps_rollup) and the resident set of each, once their memory
// stopped changing, and in each of several rounds the ratio of Tidewell's figure to the bare
// window's of the same round. Tidewell runs as a user would run it: installed under
// ~/Applications/Tidewell, unprivileged, in three homes: a fresh one (its licence window shown),
// an enrolled one (the registered page), and an enrolled one whose server named an https app store
// page for which no app store certificate is installed (no page can be shown). No web page is
// opened in any of them, and the web engine, libssl and libcrypto must stay unloaded; Tidewell's
// log must show that it reached the page of its home (and, in the third, that it looked at the app
// store page) before its memory counts as at rest, and each program must show its window. Every
// program runs on one virtual display (Xvfb) made for the benchmark, in two ways each round: alone
// (Tidewell, then the bare window, each the only program on the display) and side by side (both
// started at the same time). The goal holds for every home in both ways.
//
// The kernel's PSS divides a page among every process that maps it, so the bare window, whose
// pages are mostly Qt's, gains most from another Qt program beside it: side by side is the
// harder test for the bare window's figure and so for the ratio, and alone the fairer one.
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
#include <vector>

#include "bench/GoalVerdict.h"
#include "testsupport/ChildProgram.h"
#include "testsupport/TestPKI.h"
#include "testsupport/TidewellRestingHomes.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The most Tidewell's PSS may be of the bare window's, in every home, alone and side by side.
constexpr double kGoal = 1.3;

struct Memory {
  long pssKiB = 0;  // the kernel's
  long rssKiB = 0;
  long anonymousKiB = 0;  // its own memory, which no other program maps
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
    if (line.rfind("Pss:", 0) == 0) pss = (memory.pssKiB = std::atol(line.c_str() + 4)) > 0;
    if (line.rfind("Rss:", 0) == 0) rss = (memory.rssKiB = std::atol(line.c_str() + 4)) > 0;
    if (line.rfind("Anonymous:", 0) == 0) memory.anonymousKiB = std::atol(line.c_str() + 10);
  }
  if (!pss || !rss) return std::nullopt;
  return memory;
}

bool mapsTheWebEngine(pid_t pid) {
  return fileText("/proc/" + std::to_string(pid) + "/maps").find("libQt6WebEngineCore") !=
         std::string::npos;
}

// Libraries that stay mapped once loaded (they cannot be unloaded), each with what it tells when
// Tidewell maps it at rest with no exchange made.
struct UnloadedAtRest {
  const char* library;
  const char* tells;
};
constexpr UnloadedAtRest kUnloadedAtRest[] = {
    {"/libssl.so", "something read a URL with libcurl"},
    {"/libcrypto.so", "something decoded a key or certificate"},
};

// The first of kUnloadedAtRest that `pid` maps, or null.
const UnloadedAtRest* mappedAtRest(pid_t pid) {
  const std::string maps = fileText("/proc/" + std::to_string(pid) + "/maps");
  for (const UnloadedAtRest& entry : kUnloadedAtRest) {
    if (maps.find(entry.library) != std::string::npos) return &entry;
  }
  return nullptr;
}

// What the X tool `tool` printed about `display` given `arguments`; empty when it failed.
std::string xTool(const fs::path& scratch, const std::string& display, const std::string& tool,
                  const std::vector<std::string>& arguments) {
  const fs::path output = scratch / "xtool.out";
  fs::remove(output);
  std::vector<std::string> command = {onPath(tool).string(), "-display", display};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const ChildProgram::Result result = ChildProgram::run(command, {}, output, 30s);
  return result.exitStatus == 0 ? fileText(output) : std::string();
}

// The number after `label` in `text`, or -1.
long numberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + label.size());
}

// Whether process `pid` shows a window on `display` that a person could use: a top-level window
// it names as its own (_NET_WM_PID), mapped and viewable, at least a page's height and the
// narrowest page's width. A program that never showed its window holds less than one that did.
bool showsItsWindow(const fs::path& scratch, const std::string& display, pid_t pid) {
  const std::string children = xTool(scratch, display, "xwininfo", {"-root", "-children"});
  std::istringstream lines(children.substr(std::min(children.find("children"), children.size())));
  for (std::string line; std::getline(lines, line);) {
    const size_t id = line.find("0x");
    if (id == std::string::npos) continue;
    const std::string window = line.substr(id, line.find(' ', id) - id);
    const std::string owner = xTool(scratch, display, "xprop", {"-id", window, "_NET_WM_PID"});
    if (numberAfter(owner, " = ") != pid) continue;
    const std::string shown = xTool(scratch, display, "xwininfo", {"-id", window});
    if (shown.find("Map State: IsViewable") != std::string::npos &&
        numberAfter(shown, "Width: ") >= 480 && numberAfter(shown, "Height: ") >= 320) {
      return true;
    }
  }
  return false;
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

  // Takes one sample; true once neither the resident set nor the anonymous memory changed by
  // more than a quarter of a percent for two seconds (ten samples). Neither the PSS nor the
  // private pages are what is watched: both move whenever another process on the machine maps
  // or unmaps the same library pages (every Qt program that starts or ends), so on a busy machine
  // they may never rest, while these two move only with the program's own memory.
  bool sampleAndRest() {
    constexpr size_t kSteadySamples = 10;
    const std::optional<Memory> memory = kernelMemoryOf(child_->pid());
    if (!memory) throw std::runtime_error(name_ + " ended early: " + fileText(output_));
    samples_.push_back(*memory);
    if (samples_.size() < kSteadySamples) return false;
    const auto steady = [&](long Memory::*field) {
      const auto [low, high] = std::minmax_element(
          samples_.end() - kSteadySamples, samples_.end(),
          [field](const Memory& a, const Memory& b) { return a.*field < b.*field; });
      return (*high).*field - (*low).*field <= (*high).*field / 400;
    };
    return steady(&Memory::rssKiB) && steady(&Memory::anonymousKiB);
  }

  // The spread of the last samples, for the report of a program that never came to rest.
  std::string recentSamples() const {
    const size_t count = std::min<size_t>(samples_.size(), 10);
    long rssLow = 0, rssHigh = 0, anonymousLow = 0, anonymousHigh = 0;
    for (size_t i = samples_.size() - count; i < samples_.size(); ++i) {
      const Memory& sample = samples_[i];
      if (i == samples_.size() - count) {
        rssLow = rssHigh = sample.rssKiB;
        anonymousLow = anonymousHigh = sample.anonymousKiB;
      }
      rssLow = std::min(rssLow, sample.rssKiB);
      rssHigh = std::max(rssHigh, sample.rssKiB);
      anonymousLow = std::min(anonymousLow, sample.anonymousKiB);
      anonymousHigh = std::max(anonymousHigh, sample.anonymousKiB);
    }
    return "RSS " + std::to_string(rssLow) + "-" + std::to_string(rssHigh) + " KiB, anonymous " +
           std::to_string(anonymousLow) + "-" + std::to_string(anonymousHigh) +
           " KiB over the last " + std::to_string(count) + " samples";
  }

  Memory measure() const {
    std::optional<Memory> memory = kernelMemoryOf(child_->pid());
    if (!memory) throw std::runtime_error(name_ + " ended early: " + fileText(output_));
    return *memory;
  }

 private:
  std::string name_;
  fs::path output_;
  std::unique_ptr<ChildProgram> child_;
  std::vector<Memory> samples_;
};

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
    int started = 0;
    // Tidewell in a fresh home of `kind`, installed there; gives the folder of its log.
    auto startTidewell = [&](const TidewellHomeKind& kind, std::optional<RunningProgram>& program) {
      const fs::path home = scratch / ("tidewell-" + std::to_string(++started));
      const fs::path installed = home / "Applications" / "Tidewell";
      fs::create_directories(installed);
      // The build's own links there (ov_*, the unordered programs the build profiles) are no
      // part of an install, and each is as large as Tidewell.
      for (const fs::directory_entry& entry : fs::directory_iterator(programs)) {
        if (entry.is_regular_file() && entry.path().filename().string().rfind("ov_", 0) != 0)
          fs::copy_file(entry.path(), installed / entry.path().filename());
      }
      const fs::path logFolder = ovTestPrepareTidewellHome(kind, home, installed, pki);
      program.emplace(installed / "Tidewell", home, display.name(), user);
      return logFolder;
    };
    auto startBare = [&](std::optional<RunningProgram>& program) {
      const fs::path home = scratch / ("bare-" + std::to_string(++started));
      fs::create_directories(home);
      program.emplace(scratch / "bare" / bare.filename(), home, display.name(), user);
    };
    // Waits until every program started rests and Tidewell, when started, logged that it reached
    // its page without loading the web engine.
    auto settle = [&](const TidewellHomeKind& kind, std::optional<RunningProgram>& tidewell,
                      const fs::path& logFolder, std::optional<RunningProgram>& bareWindow) {
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      auto webEngineLoaded = [&] { return tidewell && mapsTheWebEngine(tidewell->pid()); };
      bool tidewellRests = false;
      bool bareRests = false;
      bool logged = false;
      for (;;) {
        std::this_thread::sleep_for(200ms);
        if (webEngineLoaded()) {
          throw std::runtime_error(std::string("Tidewell (") + kind.name +
                                   ") loaded the web engine with no web page shown");
        }
        tidewellRests = !tidewell || tidewell->sampleAndRest();
        bareRests = !bareWindow || bareWindow->sampleAndRest();
        logged = logged || !tidewell ||
                 ovTestTidewellLog(logFolder).find(kind.logged) != std::string::npos;
        if (tidewellRests && bareRests && logged) break;
        if (std::chrono::steady_clock::now() > deadline) {
          // Every condition still unmet, so a failure on a busy machine says what it waited for.
          std::string unmet;
          if (!tidewellRests)
            unmet += "; Tidewell never came to rest (" + tidewell->recentSamples() + ")";
          if (!bareRests)
            unmet += "; the bare window never came to rest (" + bareWindow->recentSamples() + ")";
          if (!logged) unmet += std::string("; Tidewell never logged \"") + kind.logged + "\"";
          throw std::runtime_error(std::string("after 120 s (") + kind.name + ")" + unmet);
        }
      }
      if (webEngineLoaded()) {
        throw std::runtime_error(std::string("Tidewell (") + kind.name +
                                 ") loaded the web engine with no web page shown");
      }
      if (const UnloadedAtRest* mapped = tidewell ? mappedAtRest(tidewell->pid()) : nullptr) {
        throw std::runtime_error(std::string("Tidewell (") + kind.name + ") maps " +
                                 (mapped->library + 1) +
                                 " at rest with no exchange made: " + mapped->tells);
      }
      if (tidewell && !showsItsWindow(scratch, display.name(), tidewell->pid())) {
        throw std::runtime_error(std::string("Tidewell (") + kind.name +
                                 ") came to rest without showing its window");
      }
      if (bareWindow && !showsItsWindow(scratch, display.name(), bareWindow->pid())) {
        throw std::runtime_error("the bare window came to rest without showing its window");
      }
    };

    struct Way {
      std::vector<Memory> tidewell;
      std::vector<Memory> yardstick;
    };
    struct Row {
      const TidewellHomeKind* kind;
      Way alone;
      Way besideEachOther;
    };
    std::vector<Row> rows;
    for (const TidewellHomeKind& kind : kTidewellHomeKinds) {
      Row row{&kind, {}, {}};
      for (int round = 0; round < rounds; ++round) {
        std::optional<RunningProgram> tidewell;
        std::optional<RunningProgram> bareWindow;
        // Alone: each the only program on the display.
        fs::path logFolder = startTidewell(kind, tidewell);
        settle(kind, tidewell, logFolder, bareWindow);
        row.alone.tidewell.push_back(tidewell->measure());
        tidewell.reset();
        startBare(bareWindow);
        settle(kind, tidewell, logFolder, bareWindow);
        row.alone.yardstick.push_back(bareWindow->measure());
        bareWindow.reset();
        // Side by side: both start together, a different one first each round.
        for (int turn = 0; turn < 2; ++turn) {
          if ((round + turn) % 2 == 0) {
            logFolder = startTidewell(kind, tidewell);
          } else {
            startBare(bareWindow);
          }
        }
        settle(kind, tidewell, logFolder, bareWindow);
        row.besideEachOther.tidewell.push_back(tidewell->measure());
        row.besideEachOther.yardstick.push_back(bareWindow->measure());
      }
      rows.push_back(std::move(row));
    }

    std::printf(
        "Tidewell at rest (no web page opened) vs a bare Qt Widgets window on one Xvfb, each "
        "alone and side by side, %d rounds per home. Each ratio is Tidewell's over the bare "
        "window measured in the same round (alone: right after it; side by side: at the same "
        "moment); shown is the round of the median PSS ratio with the figures that make it (KiB), "
        "and the lowest and highest PSS ratio of all rounds\n",
        rounds);
    std::printf("  %-46s %9s %9s %6s %11s %9s %9s %6s\n", "", "Tw PSS", "bare PSS", "ratio",
                "(min-max)", "Tw RSS", "bare RSS", "ratio");
    const auto ratioLine = [](const std::string& name, const Way& way) {
      std::vector<std::pair<double, size_t>> byRatio;
      for (size_t i = 0; i < way.tidewell.size(); ++i) {
        byRatio.emplace_back(static_cast<double>(way.tidewell[i].pssKiB) /
                                 static_cast<double>(way.yardstick[i].pssKiB),
                             i);
      }
      std::sort(byRatio.begin(), byRatio.end());
      const auto [ratio, round] = byRatio[byRatio.size() / 2];
      const Memory& mine = way.tidewell[round];
      const Memory& yardstick = way.yardstick[round];
      std::printf(
          "  %-46s %9ld %9ld %6.2f %5.2f-%-5.2f %9ld %9ld %6.2f  (goal: PSS at most %.1f, %s)\n",
          name.c_str(), mine.pssKiB, yardstick.pssKiB, ratio, byRatio.front().first,
          byRatio.back().first, mine.rssKiB, yardstick.rssKiB,
          static_cast<double>(mine.rssKiB) / static_cast<double>(yardstick.rssKiB), kGoal,
          goalVerdict(ratio <= kGoal));
    };
    for (const Row& row : rows) {
      ratioLine(std::string("alone, ") + row.kind->name, row.alone);
      ratioLine(std::string("side by side, ") + row.kind->name, row.besideEachOther);
    }
    if (anyGoalMissed()) {
      std::cerr << "memory benchmark: a goal was missed (MISSED above)\n";
      status = 1;
    }
  } catch (const std::exception& failure) {
    std::cerr << "memory benchmark: " << failure.what() << "\n";
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return status;
}
