// Our generated classes on the sample encodings, parsed with the registry the client uses.
#include <benchmark/benchmark.h>

#include <span>

#include "bench/FreshMessages.h"
#include "bench/OursBench.h"
#include "bench/SampleMessages.h"

namespace {

template <class M>
void registerPair(const char* name, const std::vector<uint8_t>& bytes, size_t batchSize) {
  const std::string prefix = name;
  benchmark::RegisterBenchmark((prefix + "/Parse/ours").c_str(), [&bytes](benchmark::State& state) {
    const auto& registry = CommandRoot::extensionRegistry();
    for (auto _ : state) benchmark::DoNotOptimize(M::parseFromData(bytes, registry));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((prefix + "/Serialise/ours").c_str(), [&bytes, batchSize](
                                                                         benchmark::State& state) {
    const auto& registry = CommandRoot::extensionRegistry();
    FreshMessages<std::shared_ptr<const M>> messages(
        state, [&] { return M::parseFromData(bytes, registry); }, batchSize);
    for (auto _ : state) benchmark::DoNotOptimize(messages.next()->data());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  })->Unit(benchmark::kMicrosecond);
}

}  // namespace

SampleEncodings encodeSamples() {
  return {sampleCheckinResponse()->data(), sampleInventoryResult()->data()};
}

void registerOurBenchmarks(const SampleEncodings& samples) {
  registerPair<MacOSCheckinResponse>("CheckinResponse", samples.checkinResponse, 256);
  registerPair<CommandResult>("InventoryResult", samples.inventoryResult, 16);
}
