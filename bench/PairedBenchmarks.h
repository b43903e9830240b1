// Our message classes and libprotobuf's generated classes, run on the same encodings. Each
// side registers "<message>/Parse/<side>" and "<message>/Serialise/<side>", with the sides
// "ours" and "libprotobuf", so that the ratio reporter can pair them. The sides are apart
// (OursBench.h, LibprotobufBench.h): each includes its own classes of the same messages.
//
// Every round works on another variant of its sample (SampleMessages.h) and is checked: a parse
// must read the variant's mark from the message it gave, a serialisation must write the mark of
// the message it was handed. A benchmark whose check failed in any round, or whose last round did
// not give back the variant's whole encoding, ends with an error, so a side that skipped its work
// (or handed back bytes it kept) cannot pass. The messages a serialisation writes are parsed from
// another encoding of their variant, whose tags are longer (LongerTags.h): a side that handed back
// the bytes its message was read from writes neither the variant's length nor its mark's place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct SampleVariants {
  std::vector<std::vector<uint8_t>> encodings;
  // The same messages with every tag one byte longer, for the messages a serialisation writes.
  std::vector<std::vector<uint8_t>> longerEncodings;
  std::vector<std::string> marks;
  // Where each encoding holds its variant's mark; every variant has the same length.
  size_t markOffset = 0;

  size_t count() const { return encodings.size(); }
  // Whether `written` has variant `n`'s length and mark: cheap enough for every round.
  template <class Written>
  bool markWritten(const Written& written, size_t n) const {
    const std::string& mark = marks[n];
    return written.size() == encodings[n].size() &&
           std::memcmp(reinterpret_cast<const char*>(written.data()) + markOffset, mark.data(),
                       mark.size()) == 0;
  }
  // Whether `text` (the field that carries the mark) holds variant `n`'s mark.
  bool markRead(const std::string& text, size_t n) const {
    return text.find(marks[n]) != std::string::npos;
  }
  template <class Written>
  bool sameAs(const Written& written, size_t n) const {
    const auto& expected = encodings[n];
    return written.size() == expected.size() &&
           std::equal(expected.begin(), expected.end(),
                      reinterpret_cast<const uint8_t*>(written.data()));
  }
};

struct SampleEncodings {
  SampleVariants checkinResponse;
  SampleVariants inventoryResult;
  SampleVariants installAnswer;
  SampleVariants checkinRequest;
  SampleVariants certificateConfiguration;
  SampleVariants registrationRequest;
};
