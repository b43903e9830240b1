// The message benchmarks: the runtime on its own, and our generated classes beside
// libprotobuf's on the same realistic messages, with the ratio of the two at the end.
#include <benchmark/benchmark.h>

#include <iostream>

#include "bench/PairedBenchmarks.h"
#include "bench/RatioReporter.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  static const SampleEncodings samples = encodeSamples();
  std::string why;
  if (!libprotobufAgrees(samples, why)) {
    std::cerr << "libprotobuf does not read back " << why << " as we wrote it\n";
    return 1;
  }
  registerOurBenchmarks(samples);
  registerLibprotobufBenchmarks(samples);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios(std::cout);
  benchmark::Shutdown();
  return 0;
}
