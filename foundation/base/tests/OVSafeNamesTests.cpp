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

TEST(OVSafeNames, AJobLabelIsOneUnitNameThatNoCommandTakesForAnOption) {
  for (const char* usable : {"com.orvane.mac.beaconer", "a-b_c:d", "x-"}) {
    EXPECT_TRUE(ovu_isUsableJobLabel(usable)) << usable;
  }
  for (const std::string& unusable :
       std::initializer_list<std::string>{"", ".", "..", "a/b", "with blank", "-h", "--now",
                                          "semi;colon", "tab\tlabel", std::string(201, 'a')}) {
    EXPECT_FALSE(ovu_isUsableJobLabel(unusable)) << unusable;
  }
  EXPECT_TRUE(ovu_isUsableJobLabel(std::string(200, 'a')));
}
