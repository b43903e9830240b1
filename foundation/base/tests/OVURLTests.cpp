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

TEST(OVURL, ALoggedURLKeepsSchemeHostPortAndPathOnly) {
  struct Case {
    const char* url;
    const char* logged;
  };
  const Case cases[] = {
      {"https://cdn.example/apps/tool.ovp?X-Signature=abc&Expires=1#frag",
       "https://cdn.example/apps/tool.ovp"},
      {"https://user:secret@cdn.example:8443/a?b", "https://cdn.example:8443/a"},
      {"https://cdn.example?token=1", "https://cdn.example"},
      {"https://cdn.example/path/with@sign?q", "https://cdn.example/path/with@sign"},
      {"relative/path?q=1", "relative/path"},
      {"https://cdn.example/plain", "https://cdn.example/plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(ovu_URLForLog(c.url), c.logged) << c.url;
}
