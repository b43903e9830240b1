#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "foundation/base/OVError.h"
#include "foundation/base/OVFormat.h"

namespace fs = std::filesystem;

TEST(OVFormat, FillsPlaceholdersInOrder) {
  OVError error{"com.example", 7, "broken",
                std::make_shared<OVError>(OVError{"inner", 2, "why", nullptr})};
  std::optional<std::string> absent;
  EXPECT_EQ(ovu_format("no key exist: %@", std::string("colour")), "no key exist: colour");
  EXPECT_EQ(ovu_format("%@ of %@ is 100%%", 3, fs::path("/tmp/a b")), "3 of /tmp/a b is 100%");
  EXPECT_EQ(ovu_format(OVUncheckedFormat{"%@ and %@"}, absent), "(null) and (null)");
  EXPECT_EQ(ovu_format("%d %@ trailing %", "x"), "%d x trailing %");
  EXPECT_EQ(ovu_format("%@", error),
            "Error Domain=com.example Code=7 \"broken\" "
            "UnderlyingError={Error Domain=inner Code=2 \"why\"}");
}

// Numbers are written without a stream; they must read exactly as a stream writes them.
template <class T>
std::string streamedText(T value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(OVFormat, WritesNumbersAsAStreamDoes) {
  EXPECT_EQ(ovu_format("%@ %@", true, false), streamedText(true) + " " + streamedText(false));
  EXPECT_EQ(ovu_format("%@", 0), streamedText(0));
  EXPECT_EQ(ovu_format("%@", -42), streamedText(-42));
  EXPECT_EQ(ovu_format("%@", INT_MIN), streamedText(INT_MIN));
  EXPECT_EQ(ovu_format("%@", static_cast<short>(-7)), streamedText(static_cast<short>(-7)));
  EXPECT_EQ(ovu_format("%@", UINT64_MAX), streamedText(UINT64_MAX));
  EXPECT_EQ(ovu_format("%@", INT64_MIN), streamedText(INT64_MIN));
  EXPECT_EQ(ovu_format("%@", size_t{5000}), streamedText(size_t{5000}));
  // Characters and fractions still go through the stream.
  EXPECT_EQ(ovu_format("%@", 'x'), "x");
  EXPECT_EQ(ovu_format("%@", 2.5), streamedText(2.5));
}
