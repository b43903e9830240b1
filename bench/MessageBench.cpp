// Encoding and parsing cost of the message runtime, on a record of a few hundred bytes. Each
// round takes the next of several records that differ in one field, and checks its result.
#include <benchmark/benchmark.h>

#include <vector>

#include "protocol/runtime/tests/TestRecord.h"

namespace {

constexpr int kVariants = 8;

std::shared_ptr<const TestRecord> sampleRecord(int variant) {
  auto builder = TestRecord::builder().setKind(2).setName("a sample record").setCount(-5 - variant);
  for (int i = 0; i < 32; ++i) builder.addTags("tag-" + std::to_string(i)).addValues(i * 977);
  builder.setChild(TestRecord::builder().setName("child").setBlob(ovpb::Bytes(64, 0x5A)).build());
  return builder.build();
}

void BM_Encode(benchmark::State& state) {
  std::vector<std::shared_ptr<const TestRecord>> records;
  std::vector<ovpb::Bytes> expected;
  for (int n = 0; n < kVariants; ++n) {
    records.push_back(sampleRecord(n));
    expected.push_back(records.back()->data());
  }
  size_t n = 0;
  bool allWritten = true;
  for (auto _ : state) {
    // A fresh message each round, so the size is computed as on a real send.
    auto copy = TestRecord::builderWithPrototype(*records[n]).build();
    allWritten &= copy->data() == expected[n];
    n = (n + 1) % kVariants;
  }
  if (!allWritten) state.SkipWithError("the encoding differs from the record's");
}
BENCHMARK(BM_Encode);

void BM_Parse(benchmark::State& state) {
  std::vector<ovpb::Bytes> encodings;
  for (int n = 0; n < kVariants; ++n) encodings.push_back(sampleRecord(n)->data());
  std::shared_ptr<const TestRecord> parsed;
  size_t n = 0;
  bool allRead = true;
  for (auto _ : state) {
    parsed = TestRecord::parseFromData(encodings[n]);
    allRead &= parsed->count() == -5 - static_cast<int>(n);
    n = (n + 1) % kVariants;
  }
  if (!allRead || parsed == nullptr ||
      parsed->data() != encodings[(n + kVariants - 1) % kVariants]) {
    state.SkipWithError("the parse lost fields");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encodings[0].size()));
}
BENCHMARK(BM_Parse);

}  // namespace
