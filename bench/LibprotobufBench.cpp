// libprotobuf's generated classes on the same encodings. The generated pool knows every
// extension of the schema, as the command registry does on our side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "bench/FreshMessages.h"
#include "bench/LibprotobufBench.h"
#include "command/command.pb.h"
#include "configurations/agent_configuration.pb.h"
#include "macos/checkin.pb.h"

namespace {

bool sameBytes(const std::string& text, const std::vector<uint8_t>& bytes) {
  return text.size() == bytes.size() &&
         std::equal(bytes.begin(), bytes.end(), text.begin(),
                    [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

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
    // A new message each round, in place of the one the round before parsed.
    std::optional<M> parsed;
    bool parsedAll = true;
    for (auto _ : state) {
      parsed.emplace();
      parsedAll &= parsed->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
      benchmark::ClobberMemory();
    }
    if (!parsedAll || !parsed || !sameBytes(parsed->SerializeAsString(), bytes)) {
      state.SkipWithError("the parse lost fields");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(
      (prefix + "/Serialise/libprotobuf").c_str(),
      [&bytes, batchSize](benchmark::State& state) {
        FreshMessages<std::unique_ptr<M>> messages(
            state, [&] { return parse<M>(bytes); }, batchSize);
        std::string written;
        for (auto _ : state) {
          std::string out;
          messages.next()->SerializeToString(&out);
          written = std::move(out);
          benchmark::DoNotOptimize(written.data());
        }
        if (!sameBytes(written, bytes)) state.SkipWithError("the encoding differs from the sample");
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
  registerPair<ov::MacOSCheckinResponse>("InstallAnswer", samples.installAnswer, 1024);
  registerPair<ov::MacOSCheckinRequest>("CheckinRequest", samples.checkinRequest, 1024);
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
  auto install = writtenBack<ov::MacOSCheckinResponse>(samples.installAnswer);
  if (install == nullptr ||
      !install->commandrequest().HasExtension(ov::InstallAppRequest::request)) {
    why = "the install answer";
    return false;
  }
  if (writtenBack<ov::MacOSCheckinRequest>(samples.checkinRequest) == nullptr) {
    why = "the check-in request";
    return false;
  }
  return true;
}
