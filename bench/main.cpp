// The message benchmarks: the runtime on its own, and our generated classes beside
// libprotobuf's on the same realistic messages, with the ratio of the two at the end.
#include <benchmark/benchmark.h>

#include <iostream>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "bench/LibprotobufBench.h"
#include "bench/OursBench.h"
#include "bench/RatioReporter.h"

int main(int argc, char** argv) {
  // Unless the command line says otherwise, every benchmark runs in repetitions taken in random
  // turn with the others, and each pass of them gives a ratio (RatioReporter.h); the console shows
  // the repetitions' aggregates.
  static char repetitions[] = "--benchmark_repetitions=9";
  static char interleaved[] = "--benchmark_enable_random_interleaving=true";
  static char shortRuns[] = "--benchmark_min_time=0.2";
  std::vector<char*> arguments(argv, argv + argc);
  // Later flags win, so the caller's own come after these.
  arguments.insert(arguments.begin() + 1, {repetitions, interleaved, shortRuns});
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 2;

  static const SampleEncodings samples =
      encodeSamples(*google::protobuf::DescriptorPool::generated_pool());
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
  for (const auto& [name, error] : reporter.failures()) {
    std::cerr << name << " FAILED: " << error << "\n";
  }
  return reporter.failures().empty() ? 0 : 1;
}
