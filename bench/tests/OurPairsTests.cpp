// The message benchmark's checks on a side planted with a fault: it must end its benchmark with an
// error, while our runtime's own side passes the same checks.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>

#include "bench/OurPairs.h"

namespace pb = google::protobuf;

namespace {

std::unique_ptr<pb::DescriptorPool> macosSchema() {
  pb::FileDescriptorSet set;
  std::ifstream in(OV_MACOS_DESCRIPTOR_SET, std::ios::binary);
  EXPECT_TRUE(set.ParseFromIstream(&in));
  auto pool = std::make_unique<pb::DescriptorPool>();
  for (const auto& file : set.file()) EXPECT_NE(pool->BuildFile(file), nullptr) << file.name();
  return pool;
}

// A runtime whose parse keeps its input and whose serialiser hands back the bytes a message was
// parsed from: cheap, and right for every message written unchanged since its parse.
struct KeepingCodec {
  static std::map<const void*, ovpb::Bytes>& kept() {
    static std::map<const void*, ovpb::Bytes> bytes;
    return bytes;
  }
  static std::shared_ptr<const MacOSCheckinRequest> parse(std::span<const uint8_t> bytes,
                                                          const ovpb::ExtensionRegistry& registry) {
    auto message = MacOSCheckinRequest::parseFromData(bytes, registry);
    kept()[message.get()] = ovpb::Bytes(bytes.begin(), bytes.end());
    return message;
  }
  static ovpb::Bytes serialise(const MacOSCheckinRequest& message) {
    auto it = kept().find(&message);
    return it != kept().end() ? it->second : ovpb::Bytes(message.data());
  }
};

// Each benchmark's error, or "" for one that passed.
class ErrorsReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      errors[run.benchmark_name()] = run.error_occurred ? run.error_message : "";
    }
  }
  std::map<std::string, std::string> errors;
};

const std::string& commandUuid(const MacOSCheckinRequest& m) {
  return m.commandResult()->command()->commandUuid();
}

TEST(OurPairs, ASerialiserHandingBackItsInputFailsTheChecksOurRuntimePasses) {
  const auto schema = macosSchema();
  const auto& registry = CommandRoot::extensionRegistry();
  const SampleVariants samples = variantsOf<MacOSCheckinRequest>(
      "the check-in request", sampleCheckinRequest, *schema, registry);
  registerPair<MacOSCheckinRequest>("Honest", samples, registry, commandUuid, 16);
  registerPair<MacOSCheckinRequest, KeepingCodec>("Keeping", samples, registry, commandUuid, 16);
  char program[] = "ov_bench_tests";
  char shortRuns[] = "--benchmark_min_time=0.01";
  char* arguments[] = {program, shortRuns, nullptr};
  int count = 2;
  benchmark::Initialize(&count, arguments);
  ErrorsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();

  const std::string notWritten = "the encoding is not that of the message written";
  // The keeping side's parse is the runtime's own, and passes.
  EXPECT_EQ(reporter.errors, (std::map<std::string, std::string>{
                                 {"Honest/Parse/ours", ""},
                                 {"Honest/Serialise/ours", ""},
                                 {"Keeping/Parse/ours", ""},
                                 {"Keeping/Serialise/ours", notWritten},
                             }));
}

}  // namespace
