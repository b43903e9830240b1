#include <gtest/gtest.h>

#include <string>

#include "foundation/base/OVSafeNames.h"

TEST(OVSafeNames, APathComponentStaysInsideItsFolder) {
  for (const char* safe : {"com.orvane.tidewell", "a", "...", ".hidden", "with blank", "-dash"}) {
    EXPECT_TRUE(ovu_isSafePathComponent(safe)) << safe;
  }
  for (const std::string& unsafe : std::initializer_list<std::string>{
           "", ".", "..", "a/b", "/", "../up", std::string("nul\0x", 5)}) {
    EXPECT_FALSE(ovu_isSafePathComponent(unsafe)) << unsafe;
  }
}
