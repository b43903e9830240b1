#include "app/core/OVWebLoginCallback.h"

#include <gtest/gtest.h>

namespace {

struct CallbackCase {
  const char* url;
  std::optional<std::string> token;
  std::optional<std::string> uid;
};

TEST(OVWebLoginCallbackTests, ReadsTokenAndUserFromTheQuery) {
  const CallbackCase cases[] = {
      {"orvane://login?uid=alice&token=abc", "abc", "alice"},
      {"orvane://login?token=abc&uid=alice#done", "abc", "alice"},
      // Tokens are often Base64: a literal "+" stays a plus, "%2B" is one too, "=" after the
      // first one belongs to the value, and an escaped "&" does not split the item.
      {"orvane://login?uid=a&token=ab+c==", "ab+c==", "a"},
      {"orvane://login?uid=a&token=ab%2Bc%3D", "ab+c=", "a"},
      {"orvane://login?uid=a&token=x%26y%3Dz", "x&y=z", "a"},
      {"orvane://login?uid=bob%40example.com&token=t", "t", "bob@example.com"},
      // The first item of a name counts.
      {"orvane://login?token=first&uid=u&token=second", "first", "u"},
      {"orvane://login?uid=one&uid=two&token=t", "t", "one"},
      // Missing parts stay absent and still reach the manager.
      {"orvane://login?token=abc", "abc", std::nullopt},
      {"orvane://login?uid=alice", std::nullopt, "alice"},
      {"orvane://login", std::nullopt, std::nullopt},
      {"orvane:done?other=1", std::nullopt, std::nullopt},
      // Without "=" or with a broken escape the value is absent.
      {"orvane://login?uid&token=t", "t", std::nullopt},
      {"orvane://login?uid=a&token=ab%2", std::nullopt, "a"},
      {"orvane://login?uid=a&token=ab%zz", std::nullopt, "a"},
      {"orvane://login?uid=&token=t", "t", ""},
  };
  for (const CallbackCase& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<OVWebLoginCallback> callback = OVWebLoginCallback::parse(c.url);
    ASSERT_TRUE(callback.has_value());
    EXPECT_EQ(callback->token, c.token);
    EXPECT_EQ(callback->uid, c.uid);
  }
}

TEST(OVWebLoginCallbackTests, OnlyTheExactSchemeIsACallback) {
  for (const char* url : {"ORVANE://login?uid=a&token=t", "Orvane://login?uid=a&token=t",
                          "https://orvane.example/?uid=a&token=t", "orvanex://login?token=t",
                          "xorvane://login?token=t", "about:blank", "", "orvane"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(OVWebLoginCallback::parse(url).has_value());
  }
}

}  // namespace
