#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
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
  EXPECT_EQ(ovu_format("%@ and %@", absent), "(null) and (null)");
  EXPECT_EQ(ovu_format("%d %@ trailing %", "x"), "%d x trailing %");
  EXPECT_EQ(ovu_format("%@", error),
            "Error Domain=com.example Code=7 \"broken\" "
            "UnderlyingError={Error Domain=inner Code=2 \"why\"}");
}
