#pragma once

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
