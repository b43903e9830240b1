// Our message classes and libprotobuf's generated classes, run on the same encodings. Each
// side registers "<message>/Parse/<side>" and "<message>/Serialise/<side>", with the sides
// "ours" and "libprotobuf", so that the ratio reporter can pair them. A benchmark whose last
// parse or write does not give back the sample's own bytes ends with an error, so a side that
// skipped the work it is timed on cannot pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SampleEncodings {
  std::vector<uint8_t> checkinResponse;
  std::vector<uint8_t> inventoryResult;
  std::vector<uint8_t> installAnswer;
  std::vector<uint8_t> checkinRequest;
};

// Encodes the sample messages with our classes.
SampleEncodings encodeSamples();

void registerOurBenchmarks(const SampleEncodings& samples);
void registerLibprotobufBenchmarks(const SampleEncodings& samples);

// Whether libprotobuf parses every sample and writes it back to the same bytes, which makes
// the two sides do the same work; `why` says which sample differs.
bool libprotobufAgrees(const SampleEncodings& samples, std::string& why);
