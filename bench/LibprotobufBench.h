#pragma once

#include <string>

#include "bench/PairedBenchmarks.h"

// Registers the side "libprotobuf" of each pair.
void registerLibprotobufBenchmarks(const SampleEncodings& samples);

// Whether libprotobuf parses every sample and writes it back to the same bytes, which makes
// the two sides do the same work; `why` says which sample differs.
bool libprotobufAgrees(const SampleEncodings& samples, std::string& why);
