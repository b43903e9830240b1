#pragma once

#include "foundation/base/OVError.h"
#include "foundation/platform/OVFileDescriptor.h"

// SIGTERM (the session's end at logout) and SIGINT turned into something an event loop can
// watch, so that a program ends through its normal quit and its clean-up runs.

// From this call on, SIGTERM and SIGINT no longer end the process by themselves: each makes the
// returned descriptor (non-blocking) readable instead. Invalid, with *error, when the signals
// cannot be watched; they then keep their default action. Called once per process.
OVFileDescriptor ovu_watchTerminationSignals(OVError* error);

// The signal that made `watch` readable, taken from it; 0 when none waits.
int ovu_takeTerminationSignal(int watch);
