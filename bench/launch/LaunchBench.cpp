// The cost of Beaconer launches, each beside its yardstick: wall time from start to exit, CPU
// time (user and system) and peak resident memory, each the median of runs taken in turn in one
// home, so that a machine that slows down slows every figure alike.
//
// The cases and their checks are in LaunchCases.h, grouped by what they measure.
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
//   - The launch with nothing due beside a registry of 5,000 packages, against the bare program;
//     the most lines any such launch logged about the registry (at most one); and the same launch
//     with no snapshot, which must leave the snapshot a whole read of the same files makes.
//   - Beside a registry at the general bounds (packages of the size above, as many as fit, about
//     45,000 in 10 MB), a forced launch whose install command the full registry refuses,
//     against a forced launch of one exchange (the server answers idle) beside the same
//     registry, and that exchange against the same exchange beside an empty registry: a
//     check-in's cost must not grow with the registry, and the refusal must not cost another
//     pass over it. The refused launch must have sent its result, logged the refusal and left
//     the registry file as it was. Beside the same registry, the install of a package it already
//     holds, against the same exchange: the package must be in progress on disk and its
//     runner's command file written. The launch with nothing due beside the same registry,
//     against the bare program: it needs only what the snapshot holds.
//   - One install command naming 1,000 and 10,000 packages, beside 1,000 in progress, each at
//     a URL where nothing answers, and the same 10,000 sent again once they are in progress: what
//     a package named adds to the exchange that brings no command, 10,000 against 1,000 and
//     again against the first time. Each must be acknowledged and leave every package named on
//     record (failed with its download the first time, still in progress when sent again). A
//     command of 10,000 packages, first sent or sent again, must be acknowledged within half a
//     second of its arrival at Beaconer (the wall time between the server's receipt of the request
//     it answered with the command and of the request carrying the acknowledgement), and its
//     launch must peak within 40 MiB resident; a miss fails the benchmark (of the
//     acknowledgement, a time, only on a quiet machine, as of every goal on time).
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
//
// --repetitions: the rounds of the launches that take milliseconds (52 unless given), made whole
// squares; the large commands and the conversations take a thirteenth and a fifth of them.
#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/EnrolledHome.h"
#include "bench/launch/LaunchCases.h"
#include "bench/launch/Spawner.h"
#include "testsupport/BeaconerHome.h"

namespace fs = std::filesystem;

namespace {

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

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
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

// Runs a case once under callgrind, checked as when timed, and gives the instructions it ran.
double instructionsOf(Case& measured, Spawner& spawner, const std::vector<std::string>& environment,
                      const fs::path& profile) {
  std::vector<std::string> arguments = {onPath("valgrind"), "--tool=callgrind",
                                        "--callgrind-out-file=" + profile.string()};
  arguments.insert(arguments.end(), measured.arguments.begin(), measured.arguments.end());
  measured.prepare();
  spawner.run(arguments, environment);
  measured.check();
  return static_cast<double>(instructionsIn(profile));
}

// Runs every case once under callgrind and prints the instructions of each beside the ratios
// the timed runs judge.
void countInstructions(std::vector<Case>& cases, Spawner& spawner,
                       const std::vector<std::string>& environment, const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<double> counts;
  for (size_t k = 0; k < cases.size(); ++k) {
    const fs::path profile = folder / ("callgrind.out." + std::to_string(k));
    counts.push_back(instructionsOf(cases[k], spawner, environment, profile));
    std::printf("  %-40s %14.0f instructions   (%s)\n", cases[k].name, counts.back(),
                profile.c_str());
    std::fflush(stdout);
  }
  printNothingDueInstructionGoal({{counts[kBare], counts[kNothingDue]}});
  printExchangeInstructionGoals(counts);
  printInstallInstructionGoals(counts);
  printFullRegistryInstructionGoals(counts);
  printLargeCommandInstructionGoals(counts);
  printConversationInstructionGoals(counts);
}

// The launch with nothing due and the bare program under callgrind, in turn, a few times: the
// timed runs' figure moves with the machine's load, this one does not.
void countNothingDueInstructions(std::vector<Case>& cases, Spawner& spawner,
                                 const std::vector<std::string>& environment,
                                 const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<std::pair<double, double>> pairs;
  for (int round = 0; round < 3; ++round) {
    std::pair<double, double> pair;
    for (const size_t which : round % 2 == 0 ? std::vector<size_t>{kBare, kNothingDue}
                                             : std::vector<size_t>{kNothingDue, kBare}) {
      const double count =
          instructionsOf(cases[which], spawner, environment, folder / "callgrind.out");
      (which == kBare ? pair.first : pair.second) = count;
    }
    pairs.push_back(pair);
  }
  printNothingDueInstructionGoal(pairs);
}

// The cases beside the full registry and their yardsticks under callgrind, once each: what the
// registry adds to a check-in is a few percent, which the timed runs of a busy machine blur.
void countFullRegistryInstructions(std::vector<Case>& cases, Spawner& spawner,
                                   const std::vector<std::string>& environment,
                                   const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<double> counts(cases.size());
  for (const size_t which :
       {kBare, kOneExchange, kOneExchangeFull, kRefusedFull, kKnownFull, kNothingDueFull}) {
    counts[which] = instructionsOf(cases[which], spawner, environment, folder / "callgrind.out");
  }
  printFullRegistryInstructionGoals(counts);
}

struct Options {
  std::string beaconer;
  std::string bare;
  int repetitions = 52;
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

// One run of a case, put in place before and checked after, both outside the time. What the
// preparation wrote reaches the disk before the launch: a launch's own flush would otherwise
// also write out the files its preparation left (the full registry's journal and snapshot, made
// anew before each of its launches), and be timed for them.
Sample runChecked(Case& measured, Spawner& spawner, const std::vector<std::string>& environment) {
  measured.prepare();
  ::sync();
  const Sample sample = spawner.run(measured.arguments, environment);
  measured.check();
  return sample;
}

// The order of the cases in one round: a row of a balanced Latin square (the first row 0, 1,
// n-1, 2, n-2, ..., each later row shifted by one; with an odd number of cases each row is also
// run reversed). Over n rounds (2n when n is odd) every case runs once at each place and, within
// a round, right after each other case equally often, so that no case always follows another:
// a case timed after a heavier one runs on a machine whose caches that one emptied.
std::vector<size_t> roundOrder(size_t count, size_t round) {
  std::vector<size_t> order;
  for (size_t place = 0, low = 1, high = count - 1; place < count; ++place) {
    order.push_back(place == 0 ? 0 : place % 2 == 1 ? low++ : high--);
  }
  const bool odd = count % 2 == 1;
  const size_t shift = (odd ? round / 2 : round) % count;
  for (size_t& which : order) which = (which + shift) % count;
  if (odd && round % 2 == 1) std::reverse(order.begin(), order.end());
  return order;
}

// The rounds of `count` cases that make whole Latin squares (the rows above) and at least
// `atLeast`: a part of a square leaves some case more often at some place or after some other
// case, so that what the rounds left out leans every ratio the same way in every run.
int wholeSquares(size_t count, int atLeast) {
  const int square = static_cast<int>(count % 2 == 1 ? 2 * count : count);
  return (std::max(atLeast, 1) + square - 1) / square * square;
}

// Runs `rounds` rounds of the cases [first, end) in the order above, after `warmUps` rounds
// that warm the page cache and the loader's caches and are not kept.
void timeRounds(std::vector<Case>& cases, size_t first, size_t end, int warmUps, int rounds,
                Spawner& spawner, const std::vector<std::string>& environment) {
  for (int round = 0; round < warmUps + rounds; ++round) {
    for (size_t place : roundOrder(end - first, static_cast<size_t>(round))) {
      Case& measured = cases[first + place];
      const Sample sample = runChecked(measured, spawner, environment);
      if (round >= warmUps) measured.samples.push_back(sample);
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

void printFigures(const std::vector<Case>& cases, int rounds, int largeCommandRounds,
                  int conversationRounds, size_t registryBytes) {
  std::printf(
      "Beaconer launches beside their yardsticks (medians of %d runs each, of %d for the large "
      "commands, of %d for the conversations; each round runs the cases in the order of a row of "
      "a balanced Latin square, whole squares, so that each case runs at each place and right "
      "after every other equally often)\n",
      rounds, largeCommandRounds, conversationRounds);
  std::printf("  %-40s %12s %12s %16s\n", "", "wall (ms)", "CPU (ms)", "peak RSS (KiB)");
  for (const Case& measured : cases) {
    std::printf("  %-40s %12.2f %12.2f %16ld\n", measured.name, measured.wall, measured.cpu,
                measured.peak);
  }
  std::printf("  registry file: %zu bytes\n", registryBytes);
  std::printf("  machine load (1, 5, 15 min) after the timed rounds: %s (%s)\n",
              machineLoad().c_str(),
              machineIsQuiet() ? "quiet: goals on times are judged"
                               : "busy: goals on times are shown, not judged");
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
      countInstructions(cases, spawner, environment, *options->instructionsFolder);
      launches.printRegistryLogGoal();
      return anyGoalMissed() ? 1 : 0;
    }

    // Fewer rounds of the large commands, whose goals are each a ratio of seconds-long launches,
    // and of the conversations, the longest of which takes seconds: but whole squares of them,
    // and of the conversations enough that the median of their ratio of differences, the
    // noisiest figure judged, comes out alike from run to run.
    const int rounds = wholeSquares(kPendingExchange, options->repetitions);
    const int largeCommandRounds =
        wholeSquares(kFirstConversation - kPendingExchange, options->repetitions / 13);
    const int conversationRounds =
        wholeSquares(cases.size() - kFirstConversation, options->repetitions / 5);
    timeRounds(cases, 0, kPendingExchange, 2, rounds, spawner, environment);
    timeRounds(cases, kPendingExchange, kFirstConversation, 0, largeCommandRounds, spawner,
               environment);
    timeRounds(cases, kFirstConversation, cases.size(), 1, conversationRounds, spawner,
               environment);
    for (Case& measured : cases) takeMedians(measured);

    printFigures(cases, rounds, largeCommandRounds, conversationRounds,
                 launches.largeRegistryBytes());
    std::printf("  full registry file: %zu bytes, %zu packages\n", launches.fullRegistryBytes(),
                launches.fullRegistryPackages());
    printExchangeGoals(cases);
    countNothingDueInstructions(cases, spawner, environment, home.path() / "instructions");
    printInstallGoals(cases);
    launches.printRegistryLogGoal();
    printFullRegistryGoals(cases);
    countFullRegistryInstructions(cases, spawner, environment, home.path() / "instructions");
    printLargeCommandGoals(cases);
    launches.printLargeCommandLightness(cases);
    printConversationGoals(cases, conversationRounds);
    if (anyGoalMissed()) {
      std::cerr << "launch benchmark: a goal was missed (MISSED above)\n";
      return 1;
    }
  } catch (const std::exception& failure) {
    std::cerr << "launch benchmark: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
