// Our generated classes on the sample encodings, parsed with the registry the client uses.
#include <benchmark/benchmark.h>

#include <functional>
#include <span>
#include <stdexcept>

#include "bench/FreshMessages.h"
#include "bench/OursBench.h"
#include "bench/SampleMessages.h"

namespace {

constexpr int kVariants = 16;

template <class M>
using MarkOf = const std::string& (*)(const M&);

template <class M>
void registerPair(const char* name, const SampleVariants& samples,
                  const ovpb::ExtensionRegistry& registry, MarkOf<M> markOf, size_t batchSize) {
  const std::string prefix = name;
  benchmark::RegisterBenchmark((prefix + "/Parse/ours").c_str(), [&samples, &registry,
                                                                  markOf](benchmark::State& state) {
    // Each round drops the message the round before made, as a parse whose result goes does.
    std::shared_ptr<const M> parsed;
    size_t n = 0;
    size_t last = 0;
    bool marksRead = true;
    for (auto _ : state) {
      parsed = M::parseFromData(samples.encodings[n], registry);
      marksRead &= samples.markRead(markOf(*parsed), n);
      last = n;
      n = n + 1 == samples.count() ? 0 : n + 1;
    }
    if (!marksRead || parsed == nullptr || !samples.sameAs(parsed->data(), last)) {
      state.SkipWithError("the parse lost fields");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * samples.encodings[0].size()));
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((prefix + "/Serialise/ours").c_str(), [&samples, &registry,
                                                                      batchSize](
                                                                         benchmark::State& state) {
    FreshMessages<std::shared_ptr<const M>> messages(
        state, [&](size_t n) { return M::parseFromData(samples.encodings[n], registry); },
        samples.count(), batchSize);
    ovpb::Encoding written;
    bool marksWritten = true;
    for (auto _ : state) {
      written = messages.next()->data();
      marksWritten &= samples.markWritten(written, messages.variant());
    }
    if (!marksWritten || !samples.sameAs(written, messages.variant())) {
      state.SkipWithError("the encoding is not that of the message written");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * samples.encodings[0].size()));
  })->Unit(benchmark::kMicrosecond);
}

template <class Make>
SampleVariants variantsOf(const char* name, Make make) {
  SampleVariants samples;
  for (int n = 0; n < kVariants; ++n) {
    samples.encodings.push_back(make(n)->data());
    samples.marks.push_back(variantMark(n));
  }
  const auto& first = samples.encodings[0];
  const std::string& mark = samples.marks[0];
  auto at = std::search(first.begin(), first.end(), mark.begin(), mark.end());
  samples.markOffset = static_cast<size_t>(at - first.begin());
  for (size_t n = 0; n < samples.count(); ++n) {
    if (at == first.end() || !samples.markWritten(samples.encodings[n], n)) {
      throw std::logic_error(std::string("the variants of ") + name +
                             " do not carry their marks in one place");
    }
  }
  return samples;
}

}  // namespace

SampleEncodings encodeSamples() {
  return {variantsOf("the check-in answer", sampleCheckinResponse),
          variantsOf("the inventory", [](int n) { return sampleInventoryResult(n); }),
          variantsOf("the install answer", sampleInstallAnswer),
          variantsOf("the check-in request", sampleCheckinRequest),
          variantsOf("the configuration with a certificate", sampleCertificateConfiguration),
          variantsOf("the registration request", sampleRegistrationRequest)};
}

void registerOurBenchmarks(const SampleEncodings& samples) {
  const auto& commands = CommandRoot::extensionRegistry();
  registerPair<MacOSCheckinResponse>(
      "CheckinResponse", samples.checkinResponse, commands,
      [](const MacOSCheckinResponse& m) -> const std::string& {
        return m.commandRequest()
            ->getExtension(InstallAppRequest::request())
            ->installAppsAtIndex(1)
            ->app()
            ->installUrl();
      },
      256);
  registerPair<CommandResult>(
      "InventoryResult", samples.inventoryResult, commands,
      [](const CommandResult& m) -> const std::string& {
        return m.getExtension(ApplicationInventoryResult::result())->installedApps().back()->name();
      },
      16);
  registerPair<MacOSCheckinResponse>(
      "InstallAnswer", samples.installAnswer, commands,
      [](const MacOSCheckinResponse& m) -> const std::string& {
        return m.commandRequest()
            ->getExtension(InstallAppRequest::request())
            ->installAppsAtIndex(0)
            ->app()
            ->installUrl();
      },
      1024);
  registerPair<MacOSCheckinRequest>(
      "CheckinRequest", samples.checkinRequest, commands,
      [](const MacOSCheckinRequest& m) -> const std::string& {
        return m.commandResult()->command()->commandUuid();
      },
      1024);
  registerPair<Configuration>(
      "CertificateConfiguration", samples.certificateConfiguration, commands,
      [](const Configuration& m) -> const std::string& {
        return m.getExtension(WifiConfiguration::configuration())->eapDetails()->username();
      },
      1024);
  registerPair<RegistrationRequest>(
      "RegistrationRequest", samples.registrationRequest, RegistrationRoot::extensionRegistry(),
      [](const RegistrationRequest& m) -> const std::string& {
        return m.getExtension(DeviceRegistrationRequest::request())
            ->deviceRegistrationDetail()
            ->rsn();
      },
      1024);
}
