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
  kNothingDueLarge
};

// One program measured: what it runs, what is put in place before each run (outside the time),
// and what must hold after it.
struct Case {
  const char* name;
  std::vector<std::string> arguments;
  std::function<void()> prepare;
  std::function<void()> check;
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
  const double early = (counts[firstConversation + 1] - counts[firstConversation]) / 90;
  const double late = (counts[firstConversation + 2] - counts[firstConversation + 1]) / 900;
  std::printf(
      "  instructions per added exchange: %.0f from 10 to 100 commands, %.0f from 100 to "
      "1000\n",
      early, late);
  printRatio("instructions per added exchange, 100->1000 / 10->100", late / early, 1.2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> programs;
  int repetitions = 25;
  std::optional<fs::path> instructionsFolder;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--repetitions=", 14) == 0) {
      repetitions = std::max(std::atoi(argv[i] + 14), 3);
    } else if (std::strncmp(argv[i], "--instructions=", 15) == 0) {
      instructionsFolder = fs::absolute(argv[i] + 15);
    } else {
      programs.push_back(fs::absolute(argv[i]).string());
    }
  }
  if (programs.size() != 2) {
    std::cerr << "usage: " << argv[0]
              << " <Beaconer> <bare program> [--repetitions=N] [--instructions=FOLDER]\n";
    return 2;
  }
  const std::string& beaconer = programs[0];
  const std::string& bare = programs[1];
  try {
    checkSameLibraries(beaconer, bare);
    Spawner spawner;
    BeaconerHome home(beaconer);
    takeTheServersConfiguration(home);
    if (home.server().checkinExchanges().size() != 2) {
      std::cerr << "the first launch did not take the configuration\n";
      return 1;
    }
    const OVSettings& settings = home.settings();
    const fs::path registry = OVPackageInfoList::plistURL(settings);
    const fs::path packageCache = getPackageCacheDirectoryURL(settings);
    const fs::path runnerInput = getScriptsInputDirectoryURL(settings, "root", std::nullopt);
    LogWatch log(home.logFile());

    // The registry of 5,000 installed packages, as a file to put in place before each run.
    OVPackageInfoList::Packages packages;
    for (int i = 0; i < 5000; ++i) {
      const std::string bundleID = "com.example.package" + std::to_string(i);
      packages[bundleID] = std::make_shared<OVPackageInfo>(
          bundleID, "1." + std::to_string(i), "Package " + std::to_string(i),
          ovTestSHA256Hex(bundleID), std::string(OVPackageInfo::kStateInstalled));
    }
    const std::optional<std::string> largeRegistry = OVPackageInfoList::archivedData(packages);
    if (!largeRegistry) throw std::runtime_error("cannot archive the registry");
    const fs::path registryCopy = home.path() / "PackageInfo-5000.plist";
    ovTestWriteFile(registryCopy, *largeRegistry);

    // The same registry as a launch finds it after the save that wrote it, with the description
    // kept beside it. That description names the file it describes, so the registry is put in
    // place as a link to one file made once, never as a copy.
    const fs::path registryKept = home.path() / "PackageInfo-5000-kept.plist";
    const fs::path descriptionKept = home.path() / "PackageInfo-5000-kept.description";
    const fs::path description = OVPackageInfoList::descriptionURL(settings);
    fs::create_directories(packageCache);
    fs::copy_file(registryCopy, registry, fs::copy_options::overwrite_existing);
    fs::remove(description);
    if (OVPackageInfoList(settings).description().find("(and 4900 more packages)") ==
        std::string::npos) {
      throw std::runtime_error("the registry of 5000 packages is not described");
    }
    fs::create_hard_link(registry, registryKept);
    fs::copy_file(description, descriptionKept);
    auto placeLargeRegistry = [&] {
      fs::create_directories(packageCache);
      fs::remove(registry);
      fs::create_hard_link(registryKept, registry);
      fs::copy_file(descriptionKept, description, fs::copy_options::overwrite_existing);
    };

    const std::string zip = ovTestZipArchive({{"payload", "tool"}});
    const std::string packageURL = home.server().publishPackage("tool.zip", zip);
    // The runner's input folder stays (Beaconer refuses a command it cannot hand to the
    // runner); only the command files a launch left in it go.
    auto forgetPackages = [&] {
      std::error_code ignored;
      fs::remove_all(packageCache, ignored);
      for (const fs::directory_entry& entry : fs::directory_iterator(runnerInput, ignored)) {
        fs::remove_all(entry.path(), ignored);
      }
    };
    // An install is done only when the registry on disk holds the new package beside the
    // records it started with.
    auto registryGained = [&](size_t recordsBefore) {
      const std::optional<OVPackageInfoList::Packages> stored =
          OVPackageInfoList::packagesFromArchive(ovTestReadFile(registry));
      if (!stored || stored->size() != recordsBefore + 1 || stored->count("com.example.new") == 0) {
        throw std::runtime_error("an install launch did not add the package to the registry");
      }
    };
    auto force = [&] {
      log.mark();
      if (!ovu_writePropertyList(ovu_forceCheckinFileURL(settings),
                                 OVPlistValue(OVPlistDictionary{{"initiatedByServer", true}}))) {
        throw std::runtime_error("cannot write the forced check-in marker");
      }
    };
    size_t installs = 0;
    auto enqueueInstall = [&] {
      const std::string uuid = "INSTALL-" + std::to_string(++installs);
      home.server().enqueueCheckin(*CheckinAnswers::install(
          uuid, "hash-" + uuid,
          {{"com.example.new", "1.0", "Tool", packageURL, ovTestSHA256Hex(zip)}}));
    };
    auto answered = [&] {
      if (home.server().scriptedAnswersLeft() != 0) {
        throw std::runtime_error("a forced launch left its answer unread");
      }
    };
    // The request a forced launch sends, for curl to send the same.
    force();
    if (home.launchBeaconer().exitStatus != 0 || home.server().checkinExchanges().empty()) {
      throw std::runtime_error("a forced launch did not check in");
    }
    const std::string checkinRequest = home.server().checkinExchanges().back().http.body;
    const fs::path requestFile = home.path() / "checkin-request.bin";
    ovTestWriteFile(requestFile, checkinRequest);
    size_t exchanges = home.server().checkinExchanges().size();
    auto nothingSent = [&] {
      if (home.server().checkinExchanges().size() != exchanges) {
        throw std::runtime_error("a launch checked in; nothing should have been due");
      }
    };
    // A forced launch is done only when the server received its request, whole, and Beaconer
    // logged no check-in error.
    auto sent = [&] {
      const std::vector<ManagementServer::CheckinExchange> received =
          home.server().checkinExchanges();
      if (received.size() <= exchanges || !received.back().request) {
        throw std::runtime_error("a forced launch did not reach the server with its request");
      }
      exchanges = received.size();
      const std::string logged = log.added();
      const size_t failure = logged.find("Check in error");
      if (failure != std::string::npos) {
        throw std::runtime_error("a forced launch logged: " +
                                 logged.substr(failure, logged.find('\n', failure) - failure));
      }
    };
    auto sentOnce = [&] {
      const size_t before = exchanges;
      sent();
      if (exchanges != before + 1) throw std::runtime_error("a launch checked in more than once");
    };
    // curl's POST is done when the server received exactly the request Beaconer sends.
    auto curlSent = [&] {
      const std::vector<ManagementServer::CheckinExchange> received =
          home.server().checkinExchanges();
      if (received.size() != exchanges + 1 || received.back().http.body != checkinRequest ||
          !received.back().http.presentedClientCertificate) {
        throw std::runtime_error("curl's request did not reach the server");
      }
      exchanges = received.size();
    };

    std::vector<Case> cases = {
        {"bare program", {bare}, [] {}, [] {}},
        {"Beaconer, nothing due", {beaconer}, forgetPackages, nothingSent},
        {"Beaconer, one exchange",
         {beaconer},
         [&] {
           forgetPackages();
           force();
         },
         sentOnce},
        {"curl POST of the same request",
         {onPath("curl"), "--silent", "--show-error", "--fail", "--output", "/dev/null", "--cacert",
          home.pki().serverCA().string(), "--cert", OVLSecIdentity::identityFile(settings).string(),
          "--header", "Content-Type: application/x-protobuf", "--data-binary",
          "@" + requestFile.string(), home.server().checkinURL()},
         [] {},
         curlSent},
        {"libplist read and write, 5000 packages", {bare, registryCopy.string()}, [] {}, [] {}},
        {"Beaconer, one install, empty registry",
         {beaconer},
         [&] {
           forgetPackages();
           enqueueInstall();
           force();
         },
         [&] {
           answered();
           sent();
           registryGained(0);
         }},
        {"Beaconer, one install, 5000 packages",
         {beaconer},
         [&] {
           forgetPackages();
           placeLargeRegistry();
           enqueueInstall();
           force();
         },
         [&] {
           answered();
           sent();
           registryGained(packages.size());
         }},
        {"Beaconer, nothing due, 5000 packages",
         {beaconer},
         [&] {
           forgetPackages();
           placeLargeRegistry();
         },
         nothingSent},
    };

    // Conversations of install commands, each for a package the registry does not know yet: a
    // conversation of N commands is N + 1 exchanges. Few rounds, as the longest takes seconds.
    auto conversation = [&](int commands) {
      return [&, commands] {
        forgetPackages();
        fs::create_directories(runnerInput);
        for (int i = 0; i < commands; ++i) {
          const std::string uuid = "INSTALL-" + std::to_string(++installs);
          home.server().enqueueCheckin(
              *CheckinAnswers::install(uuid, "hash-" + uuid,
                                       {{"com.example.conversation" + std::to_string(i), "1.0",
                                         "Tool", packageURL, ovTestSHA256Hex(zip)}}));
        }
        force();
      };
    };
    auto conversed = [&](int commands) {
      return [&, commands] {
        answered();
        if (home.server().checkinExchanges().size() != exchanges + commands + 1) {
          throw std::runtime_error("a conversation did not exchange once per command");
        }
        sent();
        const std::optional<OVPackageInfoList::Packages> stored =
            OVPackageInfoList::packagesFromArchive(ovTestReadFile(registry));
        if (!stored || stored->size() != static_cast<size_t>(commands)) {
          throw std::runtime_error("a conversation did not add every package to the registry");
        }
      };
    };
    struct Talk {
      int commands;
      const char* name;
    };
    constexpr Talk kTalks[] = {{10, "Beaconer, 10 install commands"},
                               {100, "Beaconer, 100 install commands"},
                               {1000, "Beaconer, 1000 install commands"}};
    const size_t firstConversation = cases.size();
    for (const Talk& talk : kTalks) {
      cases.push_back(
          {talk.name, {beaconer}, conversation(talk.commands), conversed(talk.commands)});
    }
    if (instructionsFolder) {
      countInstructions(cases, firstConversation, spawner, home.environment(), *instructionsFolder);
      return 0;
    }

    std::vector<std::vector<Sample>> samples(cases.size());
    // Warm the page cache and the loader's caches before measuring; then take turns, starting
    // with a different program each round, so that none always runs on a warmer machine.
    for (int round = -2; round < repetitions; ++round) {
      for (size_t k = 0; k < firstConversation; ++k) {
        const size_t which = (k + static_cast<size_t>(round + 2)) % firstConversation;
        Case& measured = cases[which];
        measured.prepare();
        Sample sample = spawner.run(measured.arguments, home.environment());
        measured.check();
        if (round >= 0) samples[which].push_back(sample);
      }
    }
    const int conversationRounds = std::max(3, repetitions / 8);
    for (int round = -1; round < conversationRounds; ++round) {
      for (size_t which = firstConversation; which < cases.size(); ++which) {
        // The warm-up round skips the longest.
        if (round < 0 && which + 1 == cases.size()) continue;
        Case& measured = cases[which];
        measured.prepare();
        Sample sample = spawner.run(measured.arguments, home.environment());
        measured.check();
        if (round >= 0) samples[which].push_back(sample);
      }
    }

    for (size_t k = 0; k < cases.size(); ++k) {
      std::vector<double> walls;
      std::vector<double> cpus;
      std::vector<long> peaks;
      for (const Sample& sample : samples[k]) {
        walls.push_back(sample.wallMilliseconds);
        cpus.push_back(sample.cpuMilliseconds);
        peaks.push_back(sample.peakKilobytes);
      }
      cases[k].wall = median(walls);
      cases[k].cpu = median(cpus);
      cases[k].peak = median(peaks);
    }

    std::printf("Beaconer launches beside their yardsticks (medians of %d runs each, in turn)\n",
                repetitions);
    std::printf("  %-40s %12s %12s %16s\n", "", "wall (ms)", "CPU (ms)", "peak RSS (KiB)");
    for (const Case& measured : cases) {
      std::printf("  %-40s %12.2f %12.2f %16ld\n", measured.name, measured.wall, measured.cpu,
                  measured.peak);
    }
    std::printf("  registry file: %zu bytes\n", largeRegistry->size());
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
    printRatio("nothing due, 5000 packages / bare program, wall",
               wallRatio(kNothingDueLarge, kBare), 1.3);
    printRatio("nothing due, 5000 packages / bare program, CPU", cpuRatio(kNothingDueLarge, kBare),
               1.3);
    printRatio("nothing due, 5000 packages / bare program, peak memory",
               peakRatio(kNothingDueLarge, kBare), 1.3);
    // What each exchange a conversation adds costs, between two lengths of conversation: the
    // launch's fixed cost, spread over every exchange, would hide a cost per exchange that grows.
    auto addedPerExchange = [&](size_t shorter, size_t longer) {
      const int added = kTalks[longer].commands - kTalks[shorter].commands;
      return (cases[firstConversation + longer].cpu - cases[firstConversation + shorter].cpu) /
             added;
    };
    const double early = addedPerExchange(0, 1);
    const double late = addedPerExchange(1, 2);
    std::printf(
        "  CPU per added exchange: %.2f ms from 10 to 100 commands, %.2f ms from 100 to 1000 "
        "(medians of %d)\n",
        early, late, conversationRounds);
    printRatio("CPU per added exchange, 100->1000 / 10->100", late / early, 1.2);
    const double longPeak = static_cast<double>(cases.back().peak) / 1024.0;
    std::printf("  %-58s %6.2f   (goal: under 25 MiB, %s)\n", "peak of 1000 commands, MiB",
                longPeak, longPeak < 25.0 ? "met" : "MISSED");
  } catch (const std::exception& failure) {
    std::cerr << "launch benchmark: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
