#include <gtest/gtest.h>

#include "foundation/base/OVURL.h"

TEST(OVURL, AcceptsOnlyURLText) {
  for (const char* good :
       {"https://mdm.example.com/api/v1?x=1&y=%20#top", "relative/path", "https://[::1]:8443/"}) {
    EXPECT_TRUE(OVURL::URLWithString(good)) << good;
  }
  for (const char* bad : {"", "has space", "https://example.com/%zz", "trailing%2", "quote\"d",
                          "ünïcode", "tab\there"}) {
    EXPECT_FALSE(OVURL::URLWithString(bad)) << bad;
  }
}
