#pragma once

#include <cstdio>
#include <fstream>
#include <string>

// The machine's load averages, as `uptime` prints them, for a benchmark to print beside its
// figures.
inline std::string machineLoad() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f, %.2f, %.2f", one, five, fifteen);
  return text;
}
