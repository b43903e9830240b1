// Encoding and parsing cost of the message runtime, on a record of a few hundred bytes.
#include <benchmark/benchmark.h>

#include "protocol/runtime/tests/TestRecord.h"

namespace {

std::shared_ptr<const TestRecord> sampleRecord() {
  auto builder = TestRecord::builder().setKind(2).setName("a sample record").setCount(-5);
  for (int i = 0; i < 32; ++i) builder.addTags("tag-" + std::to_string(i)).addValues(i * 977);
  builder.setChild(TestRecord::builder().setName("child").setBlob(ovpb::Bytes(64, 0x5A)).build());
  return builder.build();
}

void BM_Encode(benchmark::State& state) {
  const auto record = sampleRecord();
  const ovpb::Bytes expected = record->data();
  ovpb::Bytes written;
  for (auto _ : state) {
    // A fresh message each round, so the size is computed as on a real send.
    auto copy = TestRecord::builderWithPrototype(*record).build();
    written = copy->data();
    benchmark::DoNotOptimize(written.data());
  }
  if (written != expected) state.SkipWithError("the encoding differs from the record's");
}
BENCHMARK(BM_Encode);

void BM_Parse(benchmark::State& state) {
  const auto bytes = sampleRecord()->data();
  std::shared_ptr<const TestRecord> parsed;
  for (auto _ : state) {
    parsed = TestRecord::parseFromData(bytes);
    benchmark::DoNotOptimize(parsed.get());
  }
  if (parsed == nullptr || parsed->data() != bytes) state.SkipWithError("the parse lost fields");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Parse);

}  // namespace
