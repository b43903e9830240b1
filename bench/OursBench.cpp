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
    // Each round drops the message the round before made, as a parse whose result goes does.
    std::shared_ptr<const M> parsed;
    for (auto _ : state) {
      parsed = M::parseFromData(bytes, registry);
      benchmark::DoNotOptimize(parsed.get());
    }
    if (parsed == nullptr || parsed->data() != bytes) state.SkipWithError("the parse lost fields");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((prefix + "/Serialise/ours").c_str(), [&bytes, batchSize](
                                                                         benchmark::State& state) {
    const auto& registry = CommandRoot::extensionRegistry();
    FreshMessages<std::shared_ptr<const M>> messages(
        state, [&] { return M::parseFromData(bytes, registry); }, batchSize);
    ovpb::Bytes written;
    for (auto _ : state) {
      written = messages.next()->data();
      benchmark::DoNotOptimize(written.data());
    }
    if (written != bytes) state.SkipWithError("the encoding differs from the sample");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  })->Unit(benchmark::kMicrosecond);
}

}  // namespace

SampleEncodings encodeSamples() {
  return {sampleCheckinResponse()->data(), sampleInventoryResult()->data(),
          sampleInstallAnswer()->data(), sampleCheckinRequest()->data()};
}

void registerOurBenchmarks(const SampleEncodings& samples) {
  registerPair<MacOSCheckinResponse>("CheckinResponse", samples.checkinResponse, 256);
  registerPair<CommandResult>("InventoryResult", samples.inventoryResult, 16);
  registerPair<MacOSCheckinResponse>("InstallAnswer", samples.installAnswer, 1024);
  registerPair<MacOSCheckinRequest>("CheckinRequest", samples.checkinRequest, 1024);
}
