// The console report of Google Benchmark, followed by a table that sets each of our
// benchmarks beside libprotobuf's (see PairedBenchmarks.h for the names).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  // The most each of our operations may cost, as a share of libprotobuf's.
  static constexpr double kGoal = 0.5;

  // Ours over libprotobuf in CPU time per operation (below 1 means ours is faster), each beside
  // kGoal.
  void printRatios(std::ostream& out) const;
  // The benchmarks that ended with an error (their work was not done), each with the error.
  const std::map<std::string, std::string>& failures() const { return failures_; }

 private:
  struct Timing {
    double total = 0;  // CPU time per operation, summed over repetitions
    int runs = 0;
    double median = -1;  // when repetitions were asked for
    std::string unit;

    double perOperation() const { return median >= 0 ? median : total / runs; }
  };
  std::map<std::string, Timing> timings_;
  std::map<std::string, std::string> failures_;
};
