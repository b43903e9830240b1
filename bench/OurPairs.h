// The benchmarks of one sample with our classes, apart from the samples themselves, so that the
// benchmark's tests can run the very checks it runs on a side they plant.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include <google/protobuf/descriptor.h>

#include "bench/FreshMessages.h"
#include "bench/LongerTags.h"
#include "bench/PairedBenchmarks.h"
#include "bench/SampleMessages.h"
#include "protocol/runtime/ExtensionRegistry.h"

// How our side reads and writes a message: the runtime's own parse and `data()`. A test plants
// another to see the checks refuse it.
template <class M>
struct OurCodec {
  static std::shared_ptr<const M> parse(std::span<const uint8_t> bytes,
                                        const ovpb::ExtensionRegistry& registry) {
    return M::parseFromData(bytes, registry);
  }
  static ovpb::Encoding serialise(const M& message) { return message.data(); }
};

template <class M>
using MarkOf = const std::string& (*)(const M&);

constexpr int kSampleVariants = 16;

// The variants of one sample (`make(n)` builds variant n), each encoded twice: as our classes
// write it and with longer tags. Throws unless every variant carries its mark in the same place
// and a parse of the longer encoding writes the variant's own.
template <class M, class Make>
SampleVariants variantsOf(const char* name, Make make, const google::protobuf::DescriptorPool& pool,
                          const ovpb::ExtensionRegistry& registry) {
  const google::protobuf::Descriptor* type =
      pool.FindMessageTypeByName(M::messageClassInfo().fullName);
  if (type == nullptr) throw std::logic_error(std::string("no descriptor for ") + name);
  SampleVariants samples;
  for (int n = 0; n < kSampleVariants; ++n) {
    samples.encodings.push_back(make(n)->data());
    samples.longerEncodings.push_back(withLongerTags(*type, samples.encodings.back()));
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
    if (!samples.sameAs(M::parseFromData(samples.longerEncodings[n], registry)->data(), n) ||
        samples.longerEncodings[n].size() <= samples.encodings[n].size()) {
      throw std::logic_error(std::string("the longer encoding of ") + name +
                             " does not read back to the variant");
    }
  }
  return samples;
}

// Registers "<name>/Parse/ours" and "<name>/Serialise/ours" through `Codec`.
template <class M, class Codec = OurCodec<M>>
void registerPair(const std::string& name, const SampleVariants& samples,
                  const ovpb::ExtensionRegistry& registry, MarkOf<M> markOf, size_t batchSize) {
  benchmark::RegisterBenchmark((name + "/Parse/ours").c_str(), [&samples, &registry,
                                                                markOf](benchmark::State& state) {
    // Each round drops the message the round before made, as a parse whose result goes does.
    std::shared_ptr<const M> parsed;
    size_t n = 0;
    size_t last = 0;
    bool marksRead = true;
    for (auto _ : state) {
      parsed = Codec::parse(samples.encodings[n], registry);
      marksRead &= samples.markRead(markOf(*parsed), n);
      last = n;
      n = n + 1 == samples.count() ? 0 : n + 1;
    }
    if (!marksRead || parsed == nullptr || !samples.sameAs(Codec::serialise(*parsed), last)) {
      state.SkipWithError("the parse lost fields");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * samples.encodings[0].size()));
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((name + "/Serialise/ours").c_str(), [&samples, &registry, batchSize](
                                                                       benchmark::State& state) {
    FreshMessages<std::shared_ptr<const M>> messages(
        state, [&](size_t n) { return Codec::parse(samples.longerEncodings[n], registry); },
        samples.count(), batchSize);
    decltype(Codec::serialise(std::declval<const M&>())) written;
    bool marksWritten = true;
    for (auto _ : state) {
      written = Codec::serialise(*messages.next());
      marksWritten &= samples.markWritten(written, messages.variant());
    }
    if (!marksWritten || !samples.sameAs(written, messages.variant())) {
      state.SkipWithError("the encoding is not that of the message written");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * samples.encodings[0].size()));
  })->Unit(benchmark::kMicrosecond);
}
