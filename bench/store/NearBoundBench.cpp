// What an install command costs per package it names, beside a registry one record short of each
// of its bounds (the file's size, its values, its text bytes), against the same command beside
// half that registry: judging whether a record fits must not cost more near a bound. Each round
// takes the six cases in random turn, each in a launch that trusted the snapshot a launch before
// it left; the goal (at most 1.2) is judged on the median round's ratio, printed with the lowest
// and highest and the machine's load. A round counts only when the command was judged as it must
// be: beside the registry one short, the first package taken and every other refused as full;
// beside half, every one taken.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Beaconer/packages/OVPackageLedger.h"
#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "bench/MachineLoad.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/storage/OVStoredRecord.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

using Packages = OVPackageRegistryArchive::Packages;

constexpr size_t kNamed = 16;
constexpr int kRounds = 9;
constexpr double kGoal = 1.2;

// The records of a registry near one bound: each of the same shape, `nameOf` telling its name.
struct Bound {
  const char* name;
  std::function<std::string(const std::string& tag)> nameOf;
  // Whether an archive of `extent` passes this bound (and no other).
  std::function<bool(const OVPropertyListExtent& extent)> past;
};

const Bound kBounds[] = {
    {"file size", [](const std::string& tag) { return std::string(400, 'n') + tag; },
     [](const OVPropertyListExtent& extent) {
       return extent.fileSize > kOVMaxPropertyListFileSize &&
              extent.values <= kOVMaxPropertyListObjects &&
              extent.expandedBytes <= kOVMaxPropertyListExpandedBytes;
     }},
    {"values", [](const std::string&) { return std::string("n"); },
     [](const OVPropertyListExtent& extent) {
       return extent.values > kOVMaxPropertyListObjects &&
              extent.fileSize <= kOVMaxPropertyListFileSize &&
              extent.expandedBytes <= kOVMaxPropertyListExpandedBytes;
     }},
    {"text bytes", [](const std::string&) { return std::string(50'000, 's'); },
     [](const OVPropertyListExtent& extent) {
       return extent.expandedBytes > kOVMaxPropertyListExpandedBytes &&
              extent.fileSize <= kOVMaxPropertyListFileSize &&
              extent.values <= kOVMaxPropertyListObjects;
     }},
};

OVPackageInfoPtr recordOf(const Bound& bound, const std::string& key, const std::string& tag,
                          OVPackageState state) {
  return std::make_shared<OVPackageInfo>(key, "1.0", bound.nameOf(tag), "h", state);
}

Packages registryOf(const Bound& bound, size_t count) {
  Packages packages;
  for (size_t i = 0; i < count; ++i) {
    const std::string tag = std::to_string(i);
    packages["com.bench." + tag] =
        recordOf(bound, "com.bench." + tag, tag, OVPackageState::Installed);
  }
  return packages;
}

std::vector<OVPackageIdentity> commandOf(const Bound& bound) {
  std::vector<OVPackageIdentity> named;
  for (size_t i = 0; i < kNamed; ++i) {
    const std::string tag = "named" + std::to_string(i);
    named.push_back({"org.bench." + tag, "1.0", bound.nameOf(tag), "h"});
  }
  return named;
}

OVPropertyListExtent extentOf(const Packages& packages) {
  OVPropertyListExtent extent;
  const std::optional<std::string> archive =
      OVPackageRegistryArchive::archivedData(packages, nullptr, &extent);
  if (!archive) throw std::runtime_error("a registry of the benchmark cannot be archived");
  extent.fileSize = archive->size();
  return extent;
}

// The registry `count` records long with the first `named` packages of the command added.
Packages withNamed(const Bound& bound, size_t count, size_t named) {
  Packages packages = registryOf(bound, count);
  for (const OVPackageIdentity& package : commandOf(bound)) {
    if (named-- == 0) break;
    packages[package.bundleID] =
        recordOf(bound, package.bundleID, package.bundleID.substr(10), OVPackageState::InProgress);
  }
  return packages;
}

bool fits(const Bound& bound, size_t count, size_t named) {
  return ovu_propertyListExtentIsWithinBounds(extentOf(withNamed(bound, count, named)),
                                              OVPropertyListBounds{});
}

// The most records beside which the command's first package still fits: one record short of
// the bound. Checked against the archive: its second package passes this bound alone.
size_t countOneShort(const Bound& bound) {
  const OVPropertyListExtent sample = extentOf(registryOf(bound, 1000));
  const double perRecord =
      std::max({static_cast<double>(sample.fileSize) / kOVMaxPropertyListFileSize,
                static_cast<double>(sample.values) / kOVMaxPropertyListObjects,
                static_cast<double>(sample.expandedBytes) / kOVMaxPropertyListExpandedBytes}) /
      1000;
  size_t low = static_cast<size_t>(0.9 / perRecord);
  size_t high = static_cast<size_t>(1.1 / perRecord);
  if (!fits(bound, low, 1) || fits(bound, high, 1)) {
    throw std::runtime_error(std::string("no registry one short of the ") + bound.name);
  }
  while (high - low > 1) {
    const size_t middle = low + (high - low) / 2;
    (fits(bound, middle, 1) ? low : high) = middle;
  }
  if (!bound.past(extentOf(withNamed(bound, low, 2)))) {
    throw std::runtime_error(std::string("the registry near the ") + bound.name +
                             " is refused for another bound");
  }
  return low;
}

double cpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Case {
  const Bound* bound;
  bool nearBound;
  size_t records;
  std::string registryBytes;
  std::vector<double> perPackage;
};

// One launch: the registry in place with the snapshot a launch before left, the key table taken
// (as the first lookup takes it), then the command judged and taken, timed.
void runRound(OVTestHome& home, Case& measured) {
  const OVSettings& settings = home.settings();
  const fs::path registry = OVStoredRecord(kOVPackageRegistryFile, settings).path();
  fs::remove_all(registry.parent_path());
  fs::create_directories(registry.parent_path());
  {
    std::FILE* file = std::fopen(registry.c_str(), "wb");
    if (!file || std::fwrite(measured.registryBytes.data(), 1, measured.registryBytes.size(),
                             file) != measured.registryBytes.size()) {
      throw std::runtime_error("cannot write the registry");
    }
    std::fclose(file);
  }
  if (OVPackageLedger(settings).packageCount() != measured.records) {
    throw std::runtime_error("the registry does not read whole");
  }
  const std::vector<OVPackageIdentity> command = commandOf(*measured.bound);
  std::vector<OVPackageLedger::Decision> decisions;
  {
    OVPackageLedger ledger(settings);
    (void)ledger.nameOf("org.bench.none");
    const double start = cpuMilliseconds();
    decisions = ledger.takeFromCommand(command);
    measured.perPackage.push_back((cpuMilliseconds() - start) / kNamed);
  }
  for (size_t i = 0; i < decisions.size(); ++i) {
    const bool taken = !measured.nearBound || i == 0;
    if (decisions[i].verdict !=
            (taken ? OVPackageLedger::Verdict::Taken : OVPackageLedger::Verdict::Refused) ||
        decisions[i].reason !=
            (taken ? OVPackageLedger::Reason::Taken : OVPackageLedger::Reason::RegistryFull)) {
      throw std::runtime_error(std::string("beside the registry near the ") + measured.bound->name +
                               ", " + command[i].bundleID + " was not judged as it must be");
    }
  }
  const size_t taken = measured.nearBound ? 1 : kNamed;
  if (OVPackageLedger(settings).packageCount() != measured.records + taken) {
    throw std::runtime_error("the packages taken are not all on record");
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

// The console, which the refusals of every round would fill, is quiet while the rounds run; what
// stops the benchmark is printed once it is back.
class QuietConsole {
 public:
  QuietConsole() : kept_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;
  ~QuietConsole() {
    ::dup2(kept_, STDERR_FILENO);
    ::close(kept_);
  }

 private:
  const int kept_;
};

void measure(std::vector<Case>& cases) {
  OVTestHome home;
  QuietConsole quiet;
  std::mt19937 turn(std::random_device{}());
  for (int round = 0; round < kRounds; ++round) {
    std::vector<size_t> order(cases.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), turn);
    for (size_t which : order) runRound(home, cases[which]);
  }
}

int run() {
  std::vector<Case> cases;
  for (const Bound& bound : kBounds) {
    const size_t oneShort = countOneShort(bound);
    for (const bool nearBound : {true, false}) {
      const size_t records = nearBound ? oneShort : oneShort / 2;
      cases.push_back({&bound,
                       nearBound,
                       records,
                       *OVPackageRegistryArchive::archivedData(registryOf(bound, records)),
                       {}});
    }
  }
  measure(cases);
  std::printf(
      "Package registry: CPU per package an install command of %zu names (ms), %d rounds "
      "(load %s)\n",
      kNamed, kRounds, machineLoad().c_str());
  bool met = true;
  for (size_t at = 0; at < cases.size(); at += 2) {
    const Case& near = cases[at];
    const Case& half = cases[at + 1];
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
      ratios.push_back(near.perPackage[round] / half.perPackage[round]);
    }
    std::sort(ratios.begin(), ratios.end());
    const double ratio = ratios[ratios.size() / 2];
    met = met && ratio <= kGoal;
    std::printf(
        "  %-10s %6zu records one short: %.3f (%.3f to %.3f); %6zu records: %.3f "
        "(%.3f to %.3f)\n",
        near.bound->name, near.records, median(near.perPackage),
        *std::min_element(near.perPackage.begin(), near.perPackage.end()),
        *std::max_element(near.perPackage.begin(), near.perPackage.end()), half.records,
        median(half.perPackage), *std::min_element(half.perPackage.begin(), half.perPackage.end()),
        *std::max_element(half.perPackage.begin(), half.perPackage.end()));
    std::printf("  %-10s one short over half: %.2f   (goal: at most %g, %s; rounds %.2f to %.2f)\n",
                near.bound->name, ratio, kGoal, ratio <= kGoal ? "met" : "MISSED", ratios.front(),
                ratios.back());
  }
  return met ? 0 : 1;
}

int main() {
  try {
    return run();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "The package registry's benchmark failed: %s\n", failure.what());
    return 1;
  }
}
