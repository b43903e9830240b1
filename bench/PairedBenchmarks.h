// Our message classes and libprotobuf's generated classes, run on the same encodings. Each
// side registers "<message>/Parse/<side>" and "<message>/Serialise/<side>", with the sides
// "ours" and "libprotobuf", so that the ratio reporter can pair them. A benchmark whose last
// parse or write does not give back the sample's own bytes ends with an error, so a side that
// skipped the work it is timed on cannot pass. The sides are apart (OursBench.h,
// LibprotobufBench.h): each includes its own classes of the same messages.
#pragma once

#include <cstdint>
#include <vector>

struct SampleEncodings {
  std::vector<uint8_t> checkinResponse;
  std::vector<uint8_t> inventoryResult;
  std::vector<uint8_t> installAnswer;
  std::vector<uint8_t> checkinRequest;
};
