// The console report of Google Benchmark, followed by a table that sets each of our
// benchmarks beside libprotobuf's (see PairedBenchmarks.h for the names).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  // The most each of our operations may cost, as a share of libprotobuf's.
  static constexpr double kGoal = 0.5;

  // Ours over libprotobuf in CPU time per operation (below 1 means ours is faster), each beside
  // kGoal. Repetitions taken in random turn run every benchmark once per pass, so the two sides
  // of a pair in the same pass ran close together, under much the same load: each pass gives a
  // ratio, and the goal is judged on their median, printed with the lowest and the highest.
  void printRatios(std::ostream& out) const;
  // The benchmarks that ended with an error (their work was not done), each with the error.
  const std::map<std::string, std::string>& failures() const { return failures_; }

 private:
  struct Timing {
    std::map<int64_t, double> byRepetition;  // CPU time per operation
    std::string unit;
  };
  std::map<std::string, Timing> timings_;
  std::map<std::string, std::string> failures_;
};
