#include "bench/RatioReporter.h"

#include <cstdio>

namespace {

constexpr const char* kOurs = "/ours";
constexpr const char* kTheirs = "/libprotobuf";

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    if (run.error_occurred) {
      failures_[run.run_name.function_name] = run.error_message;
      continue;
    }
    Timing& timing = timings_[run.run_name.function_name];
    if (run.run_type == Run::RT_Iteration) {
      timing.total += run.GetAdjustedCPUTime();
      timing.runs += 1;
    } else if (run.aggregate_name == "median") {
      timing.median = run.GetAdjustedCPUTime();
    } else {
      continue;
    }
    timing.unit = benchmark::GetTimeUnitString(run.time_unit);
  }
  ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::printRatios(std::ostream& out) const {
  bool header = false;
  for (const auto& [name, ours] : timings_) {
    if (!endsWith(name, kOurs)) continue;
    const std::string pair = name.substr(0, name.size() - std::string(kOurs).size());
    auto theirs = timings_.find(pair + kTheirs);
    if (theirs == timings_.end() || theirs->second.unit != ours.unit) continue;
    if (!header) {
      out << "\nours against libprotobuf (CPU time per operation, the median of the repetitions "
             "when repeated; below 1 means ours is faster)\n";
      header = true;
    }
    const double mine = ours.perOperation();
    const double yardstick = theirs->second.perOperation();
    const double ratio = mine / yardstick;
    char line[200];
    std::snprintf(line, sizeof line,
                  "%-28s ours %10.2f %s   libprotobuf %10.2f %s   ratio %5.2f   (goal: at most "
                  "%.1f, %s)\n",
                  pair.c_str(), mine, ours.unit.c_str(), yardstick, ours.unit.c_str(), ratio, kGoal,
                  ratio <= kGoal ? "met" : "MISSED");
    out << line;
  }
}
