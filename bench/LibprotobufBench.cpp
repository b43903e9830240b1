// libprotobuf's generated classes on the same encodings. The generated pool knows every
// extension of the schema, as the command registry does on our side.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/FreshMessages.h"
#include "bench/LibprotobufBench.h"
#include "command/command.pb.h"
#include "configurations/agent_configuration.pb.h"
#include "macos/checkin.pb.h"

namespace {

template <class M>
std::unique_ptr<M> parse(const std::vector<uint8_t>& bytes) {
  auto message = std::make_unique<M>();
  if (!message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return nullptr;
  return message;
}

template <class M>
void registerPair(const char* name, const std::vector<uint8_t>& bytes, size_t batchSize) {
  const std::string prefix = name;
  benchmark::RegisterBenchmark((prefix + "/Parse/libprotobuf").c_str(), [&bytes](benchmark::State&
                                                                                     state) {
    for (auto _ : state) {
      M message;
      benchmark::DoNotOptimize(
          message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(
      (prefix + "/Serialise/libprotobuf").c_str(),
      [&bytes, batchSize](benchmark::State& state) {
        FreshMessages<std::unique_ptr<M>> messages(
            state, [&] { return parse<M>(bytes); }, batchSize);
        for (auto _ : state) {
          std::string out;
          messages.next()->SerializeToString(&out);
          benchmark::DoNotOptimize(out);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
      })
      ->Unit(benchmark::kMicrosecond);
}

template <class M>
std::unique_ptr<M> writtenBack(const std::vector<uint8_t>& bytes) {
  auto message = parse<M>(bytes);
  if (message == nullptr ||
      message->SerializeAsString() != std::string(bytes.begin(), bytes.end())) {
    return nullptr;
  }
  return message;
}

}  // namespace

void registerLibprotobufBenchmarks(const SampleEncodings& samples) {
  registerPair<ov::MacOSCheckinResponse>("CheckinResponse", samples.checkinResponse, 256);
  registerPair<ov::CommandResult>("InventoryResult", samples.inventoryResult, 16);
}

// The payloads must arrive typed, not among the unknown fields, for the work to be the same.
bool libprotobufAgrees(const SampleEncodings& samples, std::string& why) {
  auto checkin = writtenBack<ov::MacOSCheckinResponse>(samples.checkinResponse);
  if (checkin == nullptr ||
      !checkin->commandrequest().HasExtension(ov::InstallAppRequest::request) ||
      !checkin->agentscriptconfiguration(0).HasExtension(
          ov::AgentScriptConfiguration::configuration)) {
    why = "the check-in answer";
    return false;
  }
  auto inventory = writtenBack<ov::CommandResult>(samples.inventoryResult);
  if (inventory == nullptr || !inventory->HasExtension(ov::ApplicationInventoryResult::result)) {
    why = "the inventory result";
    return false;
  }
  return true;
}
