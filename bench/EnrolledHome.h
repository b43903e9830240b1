// The home the launch and download benchmarks start from: an enrolled device whose first launch
// took the server's configuration, with a sync interval of 15 minutes, so that every later
// launch that is not forced finds nothing due and its job in line.
#pragma once

#include <stdexcept>

#include "testsupport/BeaconerHome.h"

inline void takeTheServersConfiguration(BeaconerHome& home) {
  if (!home.takeTheServersConfiguration()) {
    throw std::runtime_error("the first launch did not take the configuration");
  }
}
