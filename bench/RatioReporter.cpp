/*
 * Collects the CPU time of each repetition while the benchmarks report, then pairs the two sides
 * by name and by repetition to print their ratios. ReportRuns fills timings_ and failures_, so
 * printRatios has something to show only after the runs.
 */
#include "bench/RatioReporter.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "bench/MachineLoad.h"

namespace {

constexpr const char* kOurs = "/ours";
constexpr const char* kTheirs = "/libprotobuf";

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Takes a copy because it sorts. The list must not be empty; an even count gives the mean of the
// middle two, so 0.4, 0.5, 0.6, 0.9 gives 0.55.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  // Every repetition comes here; the console shows only their aggregates, or the runs themselves
  // when the benchmark was not repeated.
  std::vector<Run> shown;
  for (const Run& run : runs) {
    if (run.run_type == Run::RT_Aggregate) shown.push_back(run);
    // A failed repetition leaves no time behind, so it cannot enter a ratio; a later error under
    // the same name replaces this one.
    if (run.error_occurred) {
      failures_[run.run_name.function_name] = run.error_message;
      continue;
    }
    // Aggregates are left out, since printRatios takes its own medians.
    if (run.run_type != Run::RT_Iteration) continue;
    Timing& timing = timings_[run.run_name.function_name];
    timing.byRepetition[run.repetition_index] = run.GetAdjustedCPUTime();
    timing.unit = benchmark::GetTimeUnitString(run.time_unit);
  }
  ConsoleReporter::ReportRuns(shown.empty() ? runs : shown);
}

void RatioReporter::printRatios(std::ostream& out) const {
  bool header = false;
  for (const auto& [name, ours] : timings_) {
    if (!endsWith(name, kOurs)) continue;
    const std::string pair = name.substr(0, name.size() - std::string(kOurs).size());
    auto theirs = timings_.find(pair + kTheirs);
    // Times in different units would give a meaningless ratio.
    if (theirs == timings_.end() || theirs->second.unit != ours.unit) continue;
    std::vector<double> ratios, mine, yardstick;
    for (const auto& [repetition, time] : ours.byRepetition) {
      // A repetition only one side completed is skipped.
      auto other = theirs->second.byRepetition.find(repetition);
      if (other == theirs->second.byRepetition.end()) continue;
      ratios.push_back(time / other->second);
      mine.push_back(time);
      yardstick.push_back(other->second);
    }
    if (ratios.empty()) continue;
    if (!header) {
      out << "\nours against libprotobuf (CPU time per operation, each pass of the repetitions "
             "a ratio: median, lowest and highest; below 1 means ours is faster; load "
          << machineLoad() << ")\n";
      header = true;
    }
    // The median of the ratios can differ from the ratio of the medians: 2, 3, 4 against 4, 10, 5
    // gives 0.5, not 3/5. The goal is judged before rounding, so 0.504 prints as 0.50 and is still
    // MISSED.
    const double ratio = median(ratios);
    char line[240];
    std::snprintf(line, sizeof line,
                  "%-36s ours %9.2f %s   libprotobuf %9.2f %s   ratio %5.2f (%4.2f-%4.2f)   "
                  "(goal: at most %.1f, %s)\n",
                  pair.c_str(), median(mine), ours.unit.c_str(), median(yardstick),
                  ours.unit.c_str(), ratio, *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end()), kGoal,
                  ratio <= kGoal ? "met" : "MISSED");
    out << line;
  }
}
