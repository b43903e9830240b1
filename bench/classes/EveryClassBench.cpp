// Every generated message class beside libprotobuf's generated class of the same schema, by the
// instructions one parse and one serialisation take, on a sample of the class with every field
// set (FullSample.h), and on the message benchmark's named samples. Instructions, not time: some
// two hundred classes of a few microseconds each cannot be timed apart on a busy machine, while
// callgrind's counts repeat exactly.
//
// Run alone, the program runs itself under callgrind (`valgrind` must be on the path), which
// counts only the measured rounds and dumps the count after each of them, and prints each class's
// ratios, ours over libprotobuf's, beside the goal: the ratio of all its rounds' counts, which the
// goal is judged on, with the lowest, the median and the highest of its rounds' ratios (each round
// a variant of the sample), and the machine's load while it counted. Every measured round is
// checked, outside the count: a parse must give back a message that writes its input again, and a
// serialisation must give the bytes of the message it was handed, whose fields differ from one
// round to the next and which was parsed from other bytes (its tags longer); a side that skipped
// its work, or handed back its input, fails the run.
//   ov_message_classes_bench [--keep=FOLDER]
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "bench/LongerTags.h"
#include "bench/MachineLoad.h"
#include "bench/SampleMessages.h"
#include "bench/classes/FullSample.h"
#include "bench/classes/SchemaRoots.h"

namespace fs = std::filesystem;
namespace pb = google::protobuf;

namespace {

constexpr double kGoal = 0.5;
constexpr int kVariants = 4;
// Uncounted rounds first: the first parse of a class meets its one-time initialisation.
constexpr int kWarmUpRounds = 2;
constexpr int kCountedRounds = 4;
constexpr const char* kCountFlag = "--count";

// The message benchmark's named samples, apart from the shapes every class is drawn in.
constexpr const char* kNamed = "named samples";

struct Shape {
  SampleShape shape;
  const char* name;
};
constexpr Shape kShapes[] = {{SampleShape::Typical, "typical values"},
                             {SampleShape::LongValues, "long values"},
                             {SampleShape::ManyElements, "many elements"}};

struct ClassCase {
  std::string name;
  const char* sample;  // kNamed or a shape's name
  const ovpb::MessageClass* ours;
  const ovpb::ExtensionRegistry* registry;
  const pb::Message* theirs;  // libprotobuf's generated prototype
  std::vector<std::string> variants = {};
  // The same messages with longer tags, which the serialisations' messages are parsed from: the
  // bytes a message was read from are then not those it must write.
  std::vector<std::string> longerVariants = {};

  // The name its counts are dumped under.
  std::string key(const char* what) const { return std::string(sample) + ":" + name + what; }
};

void addLongerVariants(ClassCase& c, const pb::Descriptor& type) {
  for (const std::string& bytes : c.variants) {
    const auto longer =
        withLongerTags(type, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    c.longerVariants.emplace_back(longer.begin(), longer.end());
  }
}

// One of the message benchmark's named samples (SampleMessages.h), counted like the classes.
template <class M, class Make>
ClassCase namedCase(const char* name, const ovpb::ExtensionRegistry& registry, Make make) {
  const pb::Descriptor* type =
      pb::DescriptorPool::generated_pool()->FindMessageTypeByName(M::messageClassInfo().fullName);
  ClassCase c{name, kNamed, &M::messageClassInfo(), &registry,
              pb::MessageFactory::generated_factory()->GetPrototype(type)};
  for (int v = 0; v < kVariants; ++v) {
    const ovpb::Encoding bytes = make(v)->data();
    c.variants.emplace_back(bytes.begin(), bytes.end());
  }
  addLongerVariants(c, *type);
  return c;
}

std::vector<ClassCase> namedCases() {
  const auto& commands = CommandRoot::extensionRegistry();
  std::vector<ClassCase> cases;
  cases.push_back(namedCase<MacOSCheckinResponse>("check-in answer", commands,
                                                  [](int v) { return sampleCheckinResponse(v); }));
  cases.push_back(namedCase<CommandResult>("inventory of 500 applications", commands,
                                           [](int v) { return sampleInventoryResult(v); }));
  cases.push_back(namedCase<MacOSCheckinResponse>("install answer", commands,
                                                  [](int v) { return sampleInstallAnswer(v); }));
  cases.push_back(namedCase<MacOSCheckinRequest>("check-in request", commands,
                                                 [](int v) { return sampleCheckinRequest(v); }));
  cases.push_back(namedCase<Configuration>("configuration with a certificate", commands, [](int v) {
    return sampleCertificateConfiguration(v);
  }));
  cases.push_back(
      namedCase<RegistrationRequest>("registration request", RegistrationRoot::extensionRegistry(),
                                     [](int v) { return sampleRegistrationRequest(v); }));
  return cases;
}

std::vector<ClassCase> makeCases() {
  std::vector<ClassCase> cases;
  for (const auto& root : benchRoots()) {
    const ovpb::ExtensionRegistry& registry = root.extensionRegistry();
    // Only extensions our registry knows come back typed, as libprotobuf's always do.
    auto known = [&](const pb::FieldDescriptor* extension) {
      for (const auto* cls : root.messageClasses()) {
        if (extension->containing_type()->full_name() == cls->fullName) {
          return registry.find(*cls, extension->number()) != nullptr;
        }
      }
      return false;
    };
    for (const auto* cls : root.messageClasses()) {
      const pb::Descriptor* type =
          pb::DescriptorPool::generated_pool()->FindMessageTypeByName(cls->fullName);
      if (type == nullptr)
        throw std::runtime_error(std::string("no libprotobuf class ") + cls->fullName);
      for (const Shape& shape : kShapes) {
        ClassCase c{cls->fullName, shape.name, cls, &registry,
                    pb::MessageFactory::generated_factory()->GetPrototype(type)};
        for (int v = 0; v < kVariants; ++v) {
          std::unique_ptr<pb::Message> sample(c.theirs->New());
          FullSample(shape.shape, v, known).fill(*sample);
          c.variants.push_back(sample->SerializeAsString());
        }
        addLongerVariants(c, *type);
        cases.push_back(std::move(c));
      }
    }
  }
  for (ClassCase& c : namedCases()) cases.push_back(std::move(c));
  return cases;
}

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool sameBytes(std::span<const uint8_t> ours, const std::string& expected) {
  return ours.size() == expected.size() &&
         std::equal(ours.begin(), ours.end(), bytesOf(expected).begin());
}

// The name a counted round's count is dumped under.
std::string roundKey(const std::string& name, int round) {
  return name + "#" + std::to_string(round);
}

// Runs `round(variant)` for the warm-up and the counted rounds, counting only the latter, and
// dumps each counted round's count under its roundKey. `round` answers whether the round's work
// was done.
template <class Round>
bool measure(const std::string& name, Round round) {
  bool done = true;
  for (int r = 0; r < kWarmUpRounds + kCountedRounds; ++r) {
    const bool counted = r >= kWarmUpRounds;
    done &= round(r % kVariants, counted);
    if (counted) {
      // Named: the request reads the text after the statement that takes its address.
      const std::string key = roundKey(name, r - kWarmUpRounds);
      CALLGRIND_DUMP_STATS_AT(key.c_str());
    }
  }
  return done;
}

// The child under callgrind: every measurement, each checked.
int countEveryClass() {
  const auto cases = makeCases();
  int failures = 0;
  auto fail = [&](const std::string& name, const char* what) {
    std::fprintf(stderr, "%s FAILED: %s\n", name.c_str(), what);
    ++failures;
  };
  for (const ClassCase& c : cases) {
    std::shared_ptr<const ovpb::Message> parsed;
    if (!measure(c.key("/Parse/ours"), [&](int v, bool counted) {
          if (counted) CALLGRIND_TOGGLE_COLLECT;
          parsed = c.ours->parseFromData(bytesOf(c.variants[v]), *c.registry);
          if (counted) CALLGRIND_TOGGLE_COLLECT;
          return sameBytes(parsed->data(), c.variants[v]);
        })) {
      fail(c.key("/Parse/ours"), "the parse lost fields");
    }
    ovpb::Encoding written;
    if (!measure(c.key("/Serialise/ours"), [&](int v, bool counted) {
          // A message never written before, as on a real send: ours memoise their size.
          auto fresh = c.ours->parseFromData(bytesOf(c.longerVariants[v]), *c.registry);
          if (counted) CALLGRIND_TOGGLE_COLLECT;
          written = fresh->data();
          if (counted) CALLGRIND_TOGGLE_COLLECT;
          return sameBytes(written, c.variants[v]);
        })) {
      fail(c.key("/Serialise/ours"), "the encoding is not that of the message written");
    }
    std::unique_ptr<pb::Message> theirs;
    if (!measure(c.key("/Parse/libprotobuf"), [&](int v, bool counted) {
          if (counted) CALLGRIND_TOGGLE_COLLECT;
          theirs.reset(c.theirs->New());
          const bool read =
              theirs->ParseFromArray(c.variants[v].data(), static_cast<int>(c.variants[v].size()));
          if (counted) CALLGRIND_TOGGLE_COLLECT;
          return read && theirs->SerializeAsString() == c.variants[v];
        })) {
      fail(c.key("/Parse/libprotobuf"), "the parse lost fields");
    }
    std::string theirBytes;
    if (!measure(c.key("/Serialise/libprotobuf"), [&](int v, bool counted) {
          std::unique_ptr<pb::Message> fresh(c.theirs->New());
          fresh->ParseFromString(c.longerVariants[v]);
          if (counted) CALLGRIND_TOGGLE_COLLECT;
          std::string out;
          fresh->SerializeToString(&out);
          theirBytes = std::move(out);
          if (counted) CALLGRIND_TOGGLE_COLLECT;
          return theirBytes == c.variants[v];
        })) {
      fail(c.key("/Serialise/libprotobuf"), "the encoding is not that of the message written");
    }
  }
  return failures == 0 ? 0 : 1;
}

// The count of each dump callgrind wrote into `folder`, by the name the dump was made under.
std::map<std::string, double> readCounts(const fs::path& folder) {
  std::map<std::string, double> counts;
  const std::string trigger = "desc: Trigger: Client Request: ";
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    std::string line, name;
    double total = -1;
    while (std::getline(in, line)) {
      if (line.rfind(trigger, 0) == 0) name = line.substr(trigger.size());
      if (line.rfind("summary: ", 0) == 0) total = std::stod(line.substr(9));
      if (line.rfind("totals: ", 0) == 0) total = std::stod(line.substr(8));
    }
    if (!name.empty() && total >= 0) counts[name] = total;
  }
  return counts;
}

int runUnderCallgrind(const fs::path& folder) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string out = "--callgrind-out-file=" + (folder / "callgrind.out").string();
  std::vector<const char*> arguments = {"valgrind",        "--tool=callgrind",
                                        "--quiet",         "--collect-atstart=no",
                                        "--dump-instr=no", "--dump-line=no",
                                        out.c_str(),       self.c_str(),
                                        kCountFlag,        nullptr};
  const pid_t child = fork();
  if (child == 0) {
    execvp(arguments[0], const_cast<char* const*>(arguments.data()));
    std::perror("valgrind");
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// One operation's ratio over all its counted rounds, and the spread of its rounds' ratios.
struct Ratio {
  double overall;
  double lowest;
  double median;
  double highest;
};

// Ours over libprotobuf's for the counted rounds of `what`, or nothing when a count is missing.
std::optional<Ratio> ratioOf(const std::map<std::string, double>& counts, const std::string& name,
                             const char* what) {
  auto count = [&](const char* side, int round) {
    auto it = counts.find(roundKey(name + what + side, round));
    return it == counts.end() ? -1.0 : it->second;
  };
  double ours = 0, theirs = 0;
  std::vector<double> byRound;
  for (int r = 0; r < kCountedRounds; ++r) {
    const double mine = count("/ours", r);
    const double yardstick = count("/libprotobuf", r);
    if (mine < 0 || yardstick <= 0) return std::nullopt;
    ours += mine;
    theirs += yardstick;
    byRound.push_back(mine / yardstick);
  }
  std::sort(byRound.begin(), byRound.end());
  const size_t middle = byRound.size() / 2;
  const double median =
      byRound.size() % 2 != 0 ? byRound[middle] : (byRound[middle - 1] + byRound[middle]) / 2;
  return Ratio{ours / theirs, byRound.front(), median, byRound.back()};
}

struct Ratios {
  std::string name;
  Ratio parse;
  Ratio serialise;

  double worst() const { return std::max(parse.overall, serialise.overall); }
  bool met() const { return parse.overall <= kGoal && serialise.overall <= kGoal; }
};

// Past these, a shape prints only the classes beyond the goal.
constexpr size_t kWorstShown = 8;

void printRatios(const Ratios& r) {
  std::printf(
      "  %-62s parse %5.2f (%.2f/%.2f/%.2f)   serialise %5.2f (%.2f/%.2f/%.2f)   (goal: at most "
      "%.1f, %s)\n",
      r.name.c_str(), r.parse.overall, r.parse.lowest, r.parse.median, r.parse.highest,
      r.serialise.overall, r.serialise.lowest, r.serialise.median, r.serialise.highest, kGoal,
      r.met() ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kCountFlag) == 0) return countEveryClass();
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--keep=", 7) == 0) {
      keep = argv[i] + 7;
    } else {
      std::fprintf(stderr, "usage: %s [--keep=FOLDER]\n", argv[0]);
      return 2;
    }
  }
  const fs::path folder =
      keep ? *keep : fs::temp_directory_path() / ("ov-message-classes." + std::to_string(getpid()));
  fs::create_directories(folder);
  const std::string loadBefore = machineLoad();
  const int status = runUnderCallgrind(folder);
  const std::string loadAfter = machineLoad();
  const auto counts = readCounts(folder);
  if (!keep) fs::remove_all(folder);
  if (status != 0) {
    std::fprintf(stderr, "the count under callgrind failed (status %d)\n", status);
    return 1;
  }

  std::map<std::string, std::vector<Ratios>> ratios;  // by sample
  for (const ClassCase& c : makeCases()) {
    const auto parse = ratioOf(counts, c.key(""), "/Parse");
    const auto serialise = ratioOf(counts, c.key(""), "/Serialise");
    if (!parse || !serialise) {
      std::fprintf(stderr, "%s: no count from callgrind\n", c.key("").c_str());
      return 1;
    }
    ratios[c.sample].push_back({c.name, *parse, *serialise});
  }
  std::printf(
      "\nours against libprotobuf, instructions per operation under callgrind over %d rounds, one "
      "per variant of the sample (all rounds, then the lowest/median/highest round); load "
      "averages %s before counting, %s after: the message benchmark's named samples, then every "
      "class in each shape of sample with every field set, the worst first\n%s\n",
      kCountedRounds, loadBefore.c_str(), loadAfter.c_str(), kNamed);
  for (const Ratios& r : ratios[kNamed]) printRatios(r);
  int missed = 0;
  for (const Shape& shape : kShapes) {
    auto& classes = ratios[shape.name];
    std::stable_sort(classes.begin(), classes.end(),
                     [](const Ratios& a, const Ratios& b) { return a.worst() > b.worst(); });
    const auto beyond =
        std::count_if(classes.begin(), classes.end(), [](const Ratios& r) { return !r.met(); });
    std::printf("%s: %zu classes, %zd beyond the goal; the worst: %s at %.2f\n", shape.name,
                classes.size(), beyond, classes.front().name.c_str(), classes.front().worst());
    for (size_t i = 0; i < classes.size() && (i < kWorstShown || !classes[i].met()); ++i) {
      printRatios(classes[i]);
    }
    missed += static_cast<int>(beyond);
  }
  if (missed > 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "%d classes beyond the goal of %.1f in some shape of sample\n", missed,
                 kGoal);
    return 1;
  }
  return 0;
}
