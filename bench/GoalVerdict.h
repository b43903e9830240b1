#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench/MachineLoad.h"

// A benchmark prints each goal's verdict as it measures, and fails at its end when any goal was
// missed, so that a missed goal cannot pass as a printed line nobody reads.

inline bool& missedGoalSeen() {
  static bool seen = false;
  return seen;
}

inline const char* goalVerdict(bool met) {
  if (!met) missedGoalSeen() = true;
  return met ? "met" : "MISSED";
}

inline bool anyGoalMissed() { return missedGoalSeen(); }

// Other work on the machine moves a ratio of times either way (waiting pushes wall ratios towards
// 1, a shared cache raises CPU times unevenly), so a goal on time is judged only while the
// machine is quiet: the last minute's load at most half its processors. Instructions and memory
// are judged at any load.
inline bool machineIsQuiet() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one <= static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN)) / 2;
}

inline const char* timeGoalVerdict(bool met) {
  if (!machineIsQuiet()) return met ? "met" : "not judged: the machine is busy";
  return goalVerdict(met);
}
