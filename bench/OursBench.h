#pragma once

#include <google/protobuf/descriptor.h>

#include "bench/PairedBenchmarks.h"

// Encodes the sample messages with our classes, and again with longer tags through the schema in
// `pool`.
SampleEncodings encodeSamples(const google::protobuf::DescriptorPool& pool);

// Registers the side "ours" of each pair.
void registerOurBenchmarks(const SampleEncodings& samples);
