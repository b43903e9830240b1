#pragma once

#include "bench/PairedBenchmarks.h"

// Encodes the sample messages with our classes.
SampleEncodings encodeSamples();

// Registers the side "ours" of each pair.
void registerOurBenchmarks(const SampleEncodings& samples);
