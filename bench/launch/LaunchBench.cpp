// The cost of Beaconer launches, each beside its yardstick: wall time from start to exit, CPU
// time (user and system) and peak resident memory, each the median of runs taken in turn in one
// home, so that a machine that slows down slows every figure alike.
//
//   - A launch with nothing due (what the job control starts all day long: it reads the
//     registration record and the policy, finds no marker and no due check-in, saves the launch
//     time, finds the job in line and exits) against a bare program that needs the same shared
//     libraries (checked before anything runs) and does nothing.
//   - A forced launch of one exchange (the server answers idle) against the launch with nothing
//     due, and against what a user would run instead: one mutual-TLS `curl` POST of the same
//     request to the same server. Every such launch must have reached the server with its
//     request and logged no check-in error; a launch whose check-in failed also exits 0.
//   - A launch that installs one package beside a registry of 5,000 packages against libplist's
//     own read and write of that registry file; its memory as what it adds over the same launch
//     with an empty registry, against what that read and write adds over the bare program. Both
//     install launches must leave the new package in the registry file.
//   - The launch with nothing due beside a registry of 5,000 packages, against the bare program.
//   - Beside a registry at the general bounds (packages of the size above, as many as fit, about
//     45,000 in 10 MB), a forced launch whose install command the full registry refuses,
//     against a forced launch of one exchange (the server answers idle) beside the same
//     registry, and that exchange against the same exchange beside an empty registry: a
//     check-in's cost must not grow with the registry, and the refusal must not cost another
//     pass over it. The refused launch must have sent its result, logged the refusal and left
//     the registry file as it was.
//   - Conversations of 10, 100 and 1,000 install commands, each for a package the registry does
//     not know yet: the CPU time each exchange added costs between 10 and 100 commands against
//     between 100 and 1,000 (the launch's fixed cost drops out of both), and the peak of the
//     longest.
//
// With --instructions=FOLDER, every case runs once under callgrind instead, which counts the
// instructions each program ran (repeatable on a busy machine, where times are not), and leaves
// its profiles in FOLDER.
//
//   ov_launch_bench <Beaconer> <bare program> [--repetitions=N] [--instructions=FOLDER]
#include <elf.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Beaconer/packages/OVPackageInfoList.h"
#include "bench/EnrolledHome.h"
#include "foundation/crypto/OVLSecIdentity.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVForceCheckinMarker.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVTestZip.h"

namespace fs = std::filesystem;

namespace {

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

// The shared libraries an ELF program names as needed, from its dynamic section.
std::set<std::string> neededLibraries(const fs::path& program) {
  const std::string image = ovTestReadFile(program);
  auto at = [&](uint64_t offset, uint64_t size) {
    if (offset > image.size() || size > image.size() - offset) {
      throw std::runtime_error(program.string() + " is not a program this benchmark can read");
    }
    return image.data() + offset;
  };
  Elf64_Ehdr header;
  std::memcpy(&header, at(0, sizeof header), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error(program.string() + " is not a 64-bit ELF program");
  }
  auto section = [&](uint64_t index) {
    Elf64_Shdr entry;
    std::memcpy(&entry, at(header.e_shoff + index * header.e_shentsize, sizeof entry),
                sizeof entry);
    return entry;
  };
  std::set<std::string> needed;
  for (uint64_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr strings = section(dynamic.sh_link);
    const char* names = at(strings.sh_offset, strings.sh_size);
    for (uint64_t offset = 0; offset + sizeof(Elf64_Dyn) <= dynamic.sh_size;
         offset += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, at(dynamic.sh_offset + offset, sizeof entry), sizeof entry);
      if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < strings.sh_size) {
        needed.insert(
            std::string(names + entry.d_un.d_val,
                        ::strnlen(names + entry.d_un.d_val, strings.sh_size - entry.d_un.d_val)));
      }
    }
  }
  return needed;
}

// The yardstick is only fair when it loads what Beaconer loads, neither more nor less. The
// dynamic loader, which a program may also name, is loaded either way.
void checkSameLibraries(const fs::path& beaconer, const fs::path& bare) {
  auto loaded = [](const fs::path& program) {
    std::set<std::string> libraries = neededLibraries(program);
    std::erase_if(libraries,
                  [](const std::string& name) { return name.rfind("ld-linux", 0) == 0; });
    return libraries;
  };
  const std::set<std::string> ours = loaded(beaconer);
  const std::set<std::string> yardstick = loaded(bare);
  if (ours == yardstick) return;
  std::string difference;
  for (const std::string& name : ours) {
    if (yardstick.count(name) == 0) difference += " " + name + " (Beaconer only)";
  }
  for (const std::string& name : yardstick) {
    if (ours.count(name) == 0) difference += " " + name + " (bare program only)";
  }
  throw std::runtime_error("the bare program does not need the libraries Beaconer needs:" +
                           difference);
}

// A program of that name along PATH, as the spawner runs programs by their path.
std::string onPath(const std::string& name) {
  for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error(name + " not found (package " + name + ")");
}

// What a program appended to a log file since mark(): a forced launch whose check-in failed
// still exits 0, and only its log tells.
class LogWatch {
 public:
  explicit LogWatch(fs::path file) : file_(std::move(file)) {}
  void mark() {
    std::error_code missing;
    const uintmax_t size = fs::file_size(file_, missing);
    mark_ = missing ? 0 : size;
  }
  std::string added() const {
    const std::string text = ovTestReadFile(file_);
    // A log started afresh since the mark holds only what was added.
    return text.size() < mark_ ? text : text.substr(mark_);
  }

 private:
  fs::path file_;
  uintmax_t mark_ = 0;
};

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The cases of a launch benchmark, in order; the conversations follow them.
enum {
  kBare,
  kNothingDue,
  kOneExchange,
  kCurl,
  kLibplist,
  kInstallEmpty,
  kInstallLarge,
  kNothingDueLarge,
  kOneExchangeFull,
  kRefusedFull,
  kFirstConversation
};

// The conversations, from kFirstConversation on, each of install commands for packages the
// registry does not know yet: a conversation of N commands is N + 1 exchanges.
struct Talk {
  int commands;
  const char* name;
};
constexpr Talk kTalks[] = {{10, "Beaconer, 10 install commands"},
                           {100, "Beaconer, 100 install commands"},
                           {1000, "Beaconer, 1000 install commands"}};

// One program measured: what it runs, what is put in place before each run (outside the time),
// and what must hold after it; then the samples taken and their medians.
struct Case {
  const char* name;
  std::vector<std::string> arguments;
  std::function<void()> prepare;
  std::function<void()> check;
  std::vector<Sample> samples{};
  double wall = 0;
  double cpu = 0;
  long peak = 0;
};

void printRatio(const char* what, double ratio, double goal) {
  std::printf("  %-58s %6.2f   (goal: at most %.1f, %s)\n", what, ratio, goal,
              ratio <= goal ? "met" : "MISSED");
}

// The instructions a callgrind profile counted.
uint64_t instructionsIn(const fs::path& profile) {
  const std::string text = ovTestReadFile(profile);
  for (const char* key : {"\nsummary: ", "\ntotals: "}) {
    const size_t at = text.find(key);
    if (at != std::string::npos) return std::stoull(text.substr(at + std::strlen(key)));
  }
  throw std::runtime_error(profile.string() + " holds no instruction count");
}

// Runs every case once under callgrind, each checked as when timed, and prints the
// instructions of each beside the ratios the timed runs judge. The cases from
// `firstConversation` on are conversations of 10, 100 and 1,000 commands.
void countInstructions(std::vector<Case>& cases, size_t firstConversation, Spawner& spawner,
                       const std::vector<std::string>& environment, const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<double> counts;
  for (size_t k = 0; k < cases.size(); ++k) {
    Case& measured = cases[k];
    const fs::path profile = folder / ("callgrind.out." + std::to_string(k));
    std::vector<std::string> arguments = {onPath("valgrind"), "--tool=callgrind",
                                          "--callgrind-out-file=" + profile.string()};
    arguments.insert(arguments.end(), measured.arguments.begin(), measured.arguments.end());
    measured.prepare();
    spawner.run(arguments, environment);
    measured.check();
    counts.push_back(static_cast<double>(instructionsIn(profile)));
    std::printf("  %-40s %14.0f instructions   (%s)\n", measured.name, counts.back(),
                profile.c_str());
    std::fflush(stdout);
  }
  auto ratio = [&](int a, int b) { return counts[a] / counts[b]; };
  printRatio("nothing due / bare program, instructions", ratio(kNothingDue, kBare), 1.3);
  printRatio("one exchange / curl POST of the same request, instructions",
             ratio(kOneExchange, kCurl), 1.2);
  printRatio("install with 5000 packages / libplist read and write, instr.",
             ratio(kInstallLarge, kLibplist), 0.5);
  printRatio("nothing due, 5000 packages / bare program, instructions",
             ratio(kNothingDueLarge, kBare), 1.3);
  printRatio("one exchange, full registry / empty registry, instructions",
             ratio(kOneExchangeFull, kOneExchange), 1.3);
  printRatio("refused install / one exchange, full registry, instructions",
             ratio(kRefusedFull, kOneExchangeFull), 1.3);
  const double early = (counts[firstConversation + 1] - counts[firstConversation]) / 90;
  const double late = (counts[firstConversation + 2] - counts[firstConversation + 1]) / 900;
  std::printf(
      "  instructions per added exchange: %.0f from 10 to 100 commands, %.0f from 100 to "
      "1000\n",
      early, late);
  printRatio("instructions per added exchange, 100->1000 / 10->100", late / early, 1.2);
}

struct Options {
  std::string beaconer;
  std::string bare;
  int repetitions = 25;
  std::optional<fs::path> instructionsFolder;
};

// The options, or nothing once the usage is printed.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  std::vector<std::string> programs;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--repetitions=", 14) == 0) {
      options.repetitions = std::max(std::atoi(argv[i] + 14), 3);
    } else if (std::strncmp(argv[i], "--instructions=", 15) == 0) {
      options.instructionsFolder = fs::absolute(argv[i] + 15);
    } else {
      programs.push_back(fs::absolute(argv[i]).string());
    }
  }
  if (programs.size() != 2) {
    std::cerr << "usage: " << argv[0]
              << " <Beaconer> <bare program> [--repetitions=N] [--instructions=FOLDER]\n";
    return std::nullopt;
  }
  options.beaconer = programs[0];
  options.bare = programs[1];
  return options;
}

// The enrolled home every case runs in, what the cases share in it (the registry of 5,000
// packages, the package an install fetches, the request a forced launch sends), and what each
// case puts in place before a run and checks after it. The cases call back into it, so it
// outlives them.
class LaunchCases {
 public:
  // `home` has taken the server's configuration.
  explicit LaunchCases(BeaconerHome& home)
      : home_(home),
        settings_(home.settings()),
        registry_(OVPackageInfoList::plistURL(settings_)),
        packageCache_(getPackageCacheDirectoryURL(settings_)),
        runnerInput_(getScriptsInputDirectoryURL(settings_, "root", std::nullopt)),
        description_(OVPackageInfoList::descriptionURL(settings_)),
        inProgress_(OVPackageInfoList::inProgressURL(settings_)),
        log_(home.logFile()) {
    writeLargeRegistry();
    keepLargeRegistryDescribed();
    zip_ = ovTestZipArchive({{"payload", "tool"}});
    writeFullRegistry();
    packageURL_ = home_.server().publishPackage("tool.zip", zip_);
    recordCheckinRequest();
  }
  LaunchCases(const LaunchCases&) = delete;
  LaunchCases& operator=(const LaunchCases&) = delete;

  // Every case, the launches at their places in the enum above, then the conversations of kTalks.
  std::vector<Case> cases(const std::string& beaconer, const std::string& bare) {
    std::vector<Case> cases = {
        {"bare program", {bare}, [] {}, [] {}},
        {"Beaconer, nothing due",
         {beaconer},
         [this] { forgetPackages(); },
         [this] { nothingSent(); }},
        {"Beaconer, one exchange",
         {beaconer},
         [this] {
           forgetPackages();
           force();
         },
         [this] { sentOnce(); }},
        {"curl POST of the same request", curlArguments(), [] {}, [this] { curlSent(); }},
        {"libplist read and write, 5000 packages", {bare, registryCopy_.string()}, [] {}, [] {}},
        {"Beaconer, one install, empty registry",
         {beaconer},
         [this] {
           forgetPackages();
           enqueueInstall();
           force();
         },
         [this] {
           answered();
           sent();
           registryGained(0);
         }},
        {"Beaconer, one install, 5000 packages",
         {beaconer},
         [this] {
           forgetPackages();
           placeLargeRegistry();
           enqueueInstall();
           force();
         },
         [this] {
           answered();
           sent();
           registryGained(packages_.size());
         }},
        {"Beaconer, nothing due, 5000 packages",
         {beaconer},
         [this] {
           forgetPackages();
           placeLargeRegistry();
         },
         [this] { nothingSent(); }},
        {"Beaconer, one exchange, full registry",
         {beaconer},
         [this] {
           forgetPackages();
           placeFullRegistry();
           force();
         },
         [this] {
           sentOnce();
           registryKept();
         }},
        {"Beaconer, refused install, full registry",
         {beaconer},
         [this] {
           forgetPackages();
           placeFullRegistry();
           enqueueInstall();
           force();
         },
         [this] {
           answered();
           sent();
           refused();
         }},
    };
    for (const Talk& talk : kTalks) {
      cases.push_back({talk.name,
                       {beaconer},
                       [this, talk] { enqueueConversation(talk.commands); },
                       [this, talk] { conversed(talk.commands); }});
    }
    return cases;
  }

  size_t largeRegistryBytes() const { return largeRegistry_.size(); }
  size_t fullRegistryBytes() const { return fullRegistryBytes_.size(); }
  size_t fullRegistryPackages() const { return fullPackages_; }

 private:
  // The registry of 5,000 installed packages, as a file to put in place before each run.
  void writeLargeRegistry() {
    for (int i = 0; i < 5000; ++i) {
      const std::string bundleID = "com.example.package" + std::to_string(i);
      packages_[bundleID] = std::make_shared<OVPackageInfo>(
          bundleID, "1." + std::to_string(i), "Package " + std::to_string(i),
          ovTestSHA256Hex(bundleID), std::string(OVPackageInfo::kStateInstalled));
    }
    const std::optional<std::string> archived = OVPackageInfoList::archivedData(packages_);
    if (!archived) throw std::runtime_error("cannot archive the registry");
    largeRegistry_ = *archived;
    registryCopy_ = home_.path() / "PackageInfo-5000.plist";
    ovTestWriteFile(registryCopy_, largeRegistry_);
  }

  // The same registry as a launch finds it after the save that wrote it, with the description
  // kept beside it. That description names the file it describes, so the registry is put in
  // place as a link to one file made once, never as a copy.
  void keepLargeRegistryDescribed() {
    registryKept_ = home_.path() / "PackageInfo-5000-kept.plist";
    descriptionKept_ = home_.path() / "PackageInfo-5000-kept.description";
    fs::create_directories(packageCache_);
    fs::copy_file(registryCopy_, registry_, fs::copy_options::overwrite_existing);
    fs::remove(description_);
    if (OVPackageInfoList(settings_).description().find("(and 4900 more packages)") ==
        std::string::npos) {
      throw std::runtime_error("the registry of 5000 packages is not described");
    }
    fs::create_hard_link(registry_, registryKept_);
    fs::copy_file(description_, descriptionKept_);
  }

  // A registry at the general bounds: as many packages of the large registry's kind as fit, so
  // that the package an install asks for does not. Kept as one file, linked into place.
  void writeFullRegistry() {
    auto packagesOf = [](size_t count) {
      OVPackageInfoList::Packages packages;
      for (size_t i = 0; i < count; ++i) {
        const std::string bundleID = "com.example.package" + std::to_string(i);
        packages[bundleID] = std::make_shared<OVPackageInfo>(
            bundleID, "1." + std::to_string(i), "Package " + std::to_string(i),
            ovTestSHA256Hex(bundleID), std::string(OVPackageInfo::kStateInstalled));
      }
      return packages;
    };
    auto extentOf = [](const OVPackageInfoList::Packages& packages) {
      OVPropertyListExtent extent;
      if (!OVPackageInfoList::archivedData(packages, nullptr, &extent)) {
        throw std::runtime_error("cannot archive the full registry");
      }
      return extent;
    };
    auto fits = [](const OVPropertyListExtent& extent) {
      return ovu_propertyListExtentIsWithinBounds(extent, OVPropertyListBounds{});
    };
    auto withNew = [&](OVPackageInfoList::Packages packages) {
      packages["com.example.new"] =
          std::make_shared<OVPackageInfo>("com.example.new", "1.0", "Tool", ovTestSHA256Hex(zip_));
      return packages;
    };
    // The fewest packages beside which the install's package no longer fits.
    size_t fitting = 1000;
    size_t refusing = 200000;
    while (refusing - fitting > 1) {
      const size_t middle = (fitting + refusing) / 2;
      (fits(extentOf(withNew(packagesOf(middle)))) ? fitting : refusing) = middle;
    }
    const OVPackageInfoList::Packages full = packagesOf(refusing);
    if (!fits(extentOf(full))) throw std::runtime_error("no full registry refuses the install");
    fullPackages_ = full.size();
    const std::optional<std::string> archived = OVPackageInfoList::archivedData(full);
    fullRegistry_ = home_.path() / "PackageInfo-full.plist";
    ovTestWriteFile(fullRegistry_, *archived);
    fullRegistryBytes_ = *archived;
    keepFullRegistryDescribed();
  }

  // Beside the full registry, what the launch that saved it leaves: its description and the list
  // of its packages in progress (none), both naming that file, which is linked into place.
  void keepFullRegistryDescribed() {
    fs::create_directories(packageCache_);
    fs::remove(registry_);
    fs::remove(description_);
    fs::remove(inProgress_);
    fs::create_hard_link(fullRegistry_, registry_);
    if (OVPackageInfoList::packageCountOf(OVPackageInfoList(settings_).description()) !=
            fullPackages_ ||
        !OVPackageInfoList(settings_).inProgressBundleIDs().empty()) {
      throw std::runtime_error("the full registry is not described");
    }
    fullDescriptionKept_ = home_.path() / "PackageInfo-full-kept.description";
    fullInProgressKept_ = home_.path() / "PackageInfo-full-kept.inprogress";
    fs::copy_file(description_, fullDescriptionKept_, fs::copy_options::overwrite_existing);
    fs::copy_file(inProgress_, fullInProgressKept_, fs::copy_options::overwrite_existing);
  }

  // The request a forced launch sends, for curl to send the same.
  void recordCheckinRequest() {
    force();
    if (home_.launchBeaconer().exitStatus != 0 || home_.server().checkinExchanges().empty()) {
      throw std::runtime_error("a forced launch did not check in");
    }
    checkinRequest_ = home_.server().checkinExchanges().back().http.body;
    requestFile_ = home_.path() / "checkin-request.bin";
    ovTestWriteFile(requestFile_, checkinRequest_);
    exchanges_ = home_.server().checkinExchanges().size();
  }

  std::vector<std::string> curlArguments() {
    return {onPath("curl"),
            "--silent",
            "--show-error",
            "--fail",
            "--output",
            "/dev/null",
            "--cacert",
            home_.pki().serverCA().string(),
            "--cert",
            OVLSecIdentity::identityFile(settings_).string(),
            "--header",
            "Content-Type: application/x-protobuf",
            "--data-binary",
            "@" + requestFile_.string(),
            home_.server().checkinURL()};
  }

  // What a case puts in place before its run.

  // The runner's input folder stays (Beaconer refuses a command it cannot hand to the
  // runner); only the command files a launch left in it go.
  void forgetPackages() {
    std::error_code ignored;
    fs::remove_all(packageCache_, ignored);
    for (const fs::directory_entry& entry : fs::directory_iterator(runnerInput_, ignored)) {
      fs::remove_all(entry.path(), ignored);
    }
  }

  void placeLargeRegistry() {
    fs::create_directories(packageCache_);
    fs::remove(registry_);
    fs::create_hard_link(registryKept_, registry_);
    fs::copy_file(descriptionKept_, description_, fs::copy_options::overwrite_existing);
  }

  // Linked, never copied: a refused install leaves the file as it was, which the check sees.
  void placeFullRegistry() {
    fs::create_directories(packageCache_);
    fs::remove(registry_);
    fs::create_hard_link(fullRegistry_, registry_);
    fs::copy_file(fullDescriptionKept_, description_, fs::copy_options::overwrite_existing);
    fs::copy_file(fullInProgressKept_, inProgress_, fs::copy_options::overwrite_existing);
  }

  void force() {
    log_.mark();
    if (!ovu_writePropertyList(ovu_forceCheckinFileURL(settings_),
                               OVPlistValue(OVPlistDictionary{{"initiatedByServer", true}}))) {
      throw std::runtime_error("cannot write the forced check-in marker");
    }
  }

  void enqueueInstall() {
    const std::string uuid = "INSTALL-" + std::to_string(++installs_);
    home_.server().enqueueCheckin(*CheckinAnswers::install(
        uuid, "hash-" + uuid,
        {{"com.example.new", "1.0", "Tool", packageURL_, ovTestSHA256Hex(zip_)}}));
  }

  void enqueueConversation(int commands) {
    forgetPackages();
    fs::create_directories(runnerInput_);
    for (int i = 0; i < commands; ++i) {
      const std::string uuid = "INSTALL-" + std::to_string(++installs_);
      home_.server().enqueueCheckin(
          *CheckinAnswers::install(uuid, "hash-" + uuid,
                                   {{"com.example.conversation" + std::to_string(i), "1.0", "Tool",
                                     packageURL_, ovTestSHA256Hex(zip_)}}));
    }
    force();
  }

  // What must hold after a case's run.

  void answered() const {
    if (home_.server().scriptedAnswersLeft() != 0) {
      throw std::runtime_error("a forced launch left its answer unread");
    }
  }

  void nothingSent() const {
    if (home_.server().checkinExchanges().size() != exchanges_) {
      throw std::runtime_error("a launch checked in; nothing should have been due");
    }
  }

  // A forced launch is done only when the server received its request, whole, and Beaconer
  // logged no check-in error.
  void sent() {
    const std::vector<ManagementServer::CheckinExchange> received =
        home_.server().checkinExchanges();
    if (received.size() <= exchanges_ || !received.back().request) {
      throw std::runtime_error("a forced launch did not reach the server with its request");
    }
    exchanges_ = received.size();
    const std::string logged = log_.added();
    const size_t failure = logged.find("Check in error");
    if (failure != std::string::npos) {
      throw std::runtime_error("a forced launch logged: " +
                               logged.substr(failure, logged.find('\n', failure) - failure));
    }
  }

  void sentOnce() {
    const size_t before = exchanges_;
    sent();
    if (exchanges_ != before + 1) throw std::runtime_error("a launch checked in more than once");
  }

  // curl's POST is done when the server received exactly the request Beaconer sends.
  void curlSent() {
    const std::vector<ManagementServer::CheckinExchange> received =
        home_.server().checkinExchanges();
    if (received.size() != exchanges_ + 1 || received.back().http.body != checkinRequest_ ||
        !received.back().http.presentedClientCertificate) {
      throw std::runtime_error("curl's request did not reach the server");
    }
    exchanges_ = received.size();
  }

  // An install is done only when the registry on disk holds the new package beside the
  // records it started with.
  void registryGained(size_t recordsBefore) const {
    const std::optional<OVPackageInfoList::Packages> stored =
        OVPackageInfoList::packagesFromArchive(ovTestReadFile(registry_));
    if (!stored || stored->size() != recordsBefore + 1 || stored->count("com.example.new") == 0) {
      throw std::runtime_error("an install launch did not add the package to the registry");
    }
  }

  // The full registry stayed as it was: linked in place, not replaced.
  void registryKept() const {
    std::error_code ignored;
    if (!fs::equivalent(registry_, fullRegistry_, ignored) ||
        fs::file_size(fullRegistry_) != fullRegistryBytes_.size()) {
      throw std::runtime_error("a launch beside the full registry replaced it");
    }
  }

  // The install was refused by the full registry, without a download, and nothing was saved.
  void refused() {
    registryKept();
    const std::string logged = log_.added();
    if (logged.find("The package with bundleID com.example.new is not downloaded: the package "
                    "registry is full") == std::string::npos) {
      throw std::runtime_error("the install beside the full registry was not refused");
    }
    if (fs::exists(runnerInput_ / ("command_INSTALL-" + std::to_string(installs_) + ".plist"))) {
      throw std::runtime_error("the refused install reached the runner");
    }
  }

  void conversed(int commands) {
    answered();
    if (home_.server().checkinExchanges().size() != exchanges_ + commands + 1) {
      throw std::runtime_error("a conversation did not exchange once per command");
    }
    sent();
    const std::optional<OVPackageInfoList::Packages> stored =
        OVPackageInfoList::packagesFromArchive(ovTestReadFile(registry_));
    if (!stored || stored->size() != static_cast<size_t>(commands)) {
      throw std::runtime_error("a conversation did not add every package to the registry");
    }
  }

  BeaconerHome& home_;
  const OVSettings& settings_;
  const fs::path registry_;
  const fs::path packageCache_;
  const fs::path runnerInput_;
  const fs::path description_;
  const fs::path inProgress_;
  LogWatch log_;
  OVPackageInfoList::Packages packages_;
  std::string largeRegistry_;
  fs::path registryCopy_;
  fs::path fullRegistry_;
  std::string fullRegistryBytes_;
  size_t fullPackages_ = 0;
  fs::path registryKept_;
  fs::path descriptionKept_;
  fs::path fullDescriptionKept_;
  fs::path fullInProgressKept_;
  std::string zip_;
  std::string packageURL_;
  size_t installs_ = 0;  // numbers every install command, so none repeats another
  std::string checkinRequest_;
  fs::path requestFile_;
  size_t exchanges_ = 0;  // the check-ins the server had received when the last check passed
};

// One run of a case, put in place before and checked after, both outside the time.
Sample runChecked(Case& measured, Spawner& spawner, const std::vector<std::string>& environment) {
  measured.prepare();
  const Sample sample = spawner.run(measured.arguments, environment);
  measured.check();
  return sample;
}

// Warm the page cache and the loader's caches before measuring; then take turns, starting
// with a different program each round, so that none always runs on a warmer machine.
void timeLaunches(std::vector<Case>& cases, int repetitions, Spawner& spawner,
                  const std::vector<std::string>& environment) {
  for (int round = -2; round < repetitions; ++round) {
    for (size_t k = 0; k < kFirstConversation; ++k) {
      const size_t which = (k + static_cast<size_t>(round + 2)) % kFirstConversation;
      const Sample sample = runChecked(cases[which], spawner, environment);
      if (round >= 0) cases[which].samples.push_back(sample);
    }
  }
}

// Few rounds, as the longest conversation takes seconds.
void timeConversations(std::vector<Case>& cases, int rounds, Spawner& spawner,
                       const std::vector<std::string>& environment) {
  for (int round = -1; round < rounds; ++round) {
    for (size_t which = kFirstConversation; which < cases.size(); ++which) {
      // The warm-up round skips the longest.
      if (round < 0 && which + 1 == cases.size()) continue;
      const Sample sample = runChecked(cases[which], spawner, environment);
      if (round >= 0) cases[which].samples.push_back(sample);
    }
  }
}

void takeMedians(Case& measured) {
  std::vector<double> walls;
  std::vector<double> cpus;
  std::vector<long> peaks;
  for (const Sample& sample : measured.samples) {
    walls.push_back(sample.wallMilliseconds);
    cpus.push_back(sample.cpuMilliseconds);
    peaks.push_back(sample.peakKilobytes);
  }
  measured.wall = median(walls);
  measured.cpu = median(cpus);
  measured.peak = median(peaks);
}

void printFigures(const std::vector<Case>& cases, int repetitions, size_t registryBytes) {
  std::printf("Beaconer launches beside their yardsticks (medians of %d runs each, in turn)\n",
              repetitions);
  std::printf("  %-40s %12s %12s %16s\n", "", "wall (ms)", "CPU (ms)", "peak RSS (KiB)");
  for (const Case& measured : cases) {
    std::printf("  %-40s %12.2f %12.2f %16ld\n", measured.name, measured.wall, measured.cpu,
                measured.peak);
  }
  std::printf("  registry file: %zu bytes\n", registryBytes);
}

void printLaunchGoals(const std::vector<Case>& cases) {
  auto wallRatio = [&](int a, int b) { return cases[a].wall / cases[b].wall; };
  auto cpuRatio = [&](int a, int b) { return cases[a].cpu / cases[b].cpu; };
  auto peakRatio = [&](int a, int b) {
    return static_cast<double>(cases[a].peak) / static_cast<double>(cases[b].peak);
  };
  // CPU time is the figure to trust on a loaded machine: waiting pushes every wall ratio
  // towards 1.
  printRatio("nothing due / bare program, CPU time", cpuRatio(kNothingDue, kBare), 1.3);
  printRatio("nothing due / bare program, wall", wallRatio(kNothingDue, kBare), 1.3);
  printRatio("nothing due / bare program, peak memory", peakRatio(kNothingDue, kBare), 1.3);
  printRatio("one exchange / nothing due, CPU time", cpuRatio(kOneExchange, kNothingDue), 2.5);
  printRatio("one exchange / nothing due, wall", wallRatio(kOneExchange, kNothingDue), 2.5);
  printRatio("one exchange / curl POST of the same request, CPU", cpuRatio(kOneExchange, kCurl),
             1.2);
  printRatio("one exchange / curl POST of the same request, wall", wallRatio(kOneExchange, kCurl),
             1.2);
  printRatio("install with 5000 packages / libplist read and write, CPU",
             cpuRatio(kInstallLarge, kLibplist), 0.5);
  printRatio("install with 5000 packages / libplist read and write, wall",
             wallRatio(kInstallLarge, kLibplist), 0.5);
  const double registryMemory =
      static_cast<double>(cases[kInstallLarge].peak - cases[kInstallEmpty].peak);
  const double libplistMemory = static_cast<double>(cases[kLibplist].peak - cases[kBare].peak);
  printRatio("memory 5000 packages add / libplist read and write adds",
             registryMemory / libplistMemory, 1.5);
  printRatio("nothing due, 5000 packages / bare program, wall", wallRatio(kNothingDueLarge, kBare),
             1.3);
  printRatio("nothing due, 5000 packages / bare program, CPU", cpuRatio(kNothingDueLarge, kBare),
             1.3);
  printRatio("nothing due, 5000 packages / bare program, peak memory",
             peakRatio(kNothingDueLarge, kBare), 1.3);
  // A check-in's cost must not grow with the registry.
  printRatio("one exchange, full registry / empty registry, CPU",
             cpuRatio(kOneExchangeFull, kOneExchange), 1.3);
  printRatio("one exchange, full registry / empty registry, peak memory",
             peakRatio(kOneExchangeFull, kOneExchange), 1.3);
  printRatio("refused install / one exchange, full registry, CPU",
             cpuRatio(kRefusedFull, kOneExchangeFull), 1.3);
  printRatio("refused install / one exchange, full registry, wall",
             wallRatio(kRefusedFull, kOneExchangeFull), 1.3);
  printRatio("refused install / one exchange, full registry, peak memory",
             peakRatio(kRefusedFull, kOneExchangeFull), 1.3);
}

// What each exchange a conversation adds costs, between two lengths of conversation: the
// launch's fixed cost, spread over every exchange, would hide a cost per exchange that grows.
void printConversationGoals(const std::vector<Case>& cases, int rounds) {
  auto addedPerExchange = [&](size_t shorter, size_t longer) {
    const int added = kTalks[longer].commands - kTalks[shorter].commands;
    return (cases[kFirstConversation + longer].cpu - cases[kFirstConversation + shorter].cpu) /
           added;
  };
  const double early = addedPerExchange(0, 1);
  const double late = addedPerExchange(1, 2);
  std::printf(
      "  CPU per added exchange: %.2f ms from 10 to 100 commands, %.2f ms from 100 to 1000 "
      "(medians of %d)\n",
      early, late, rounds);
  printRatio("CPU per added exchange, 100->1000 / 10->100", late / early, 1.2);
  const double longPeak = static_cast<double>(cases.back().peak) / 1024.0;
  std::printf("  %-58s %6.2f   (goal: under 25 MiB, %s)\n", "peak of 1000 commands, MiB", longPeak,
              longPeak < 25.0 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parseOptions(argc, argv);
  if (!options) return 2;
  try {
    checkSameLibraries(options->beaconer, options->bare);
    // Forked before the benchmark grows (see Spawner).
    Spawner spawner;
    BeaconerHome home(options->beaconer);
    takeTheServersConfiguration(home);
    if (home.server().checkinExchanges().size() != 2) {
      std::cerr << "the first launch did not take the configuration\n";
      return 1;
    }
    LaunchCases launches(home);
    std::vector<Case> cases = launches.cases(options->beaconer, options->bare);
    const std::vector<std::string> environment = home.environment();
    if (options->instructionsFolder) {
      countInstructions(cases, kFirstConversation, spawner, environment,
                        *options->instructionsFolder);
      return 0;
    }

    const int conversationRounds = std::max(3, options->repetitions / 8);
    timeLaunches(cases, options->repetitions, spawner, environment);
    timeConversations(cases, conversationRounds, spawner, environment);
    for (Case& measured : cases) takeMedians(measured);

    printFigures(cases, options->repetitions, launches.largeRegistryBytes());
    std::printf("  full registry file: %zu bytes, %zu packages\n", launches.fullRegistryBytes(),
                launches.fullRegistryPackages());
    printLaunchGoals(cases);
    printConversationGoals(cases, conversationRounds);
  } catch (const std::exception& failure) {
    std::cerr << "launch benchmark: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
