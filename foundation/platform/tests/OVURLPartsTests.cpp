#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "foundation/platform/OVURLParts.h"

TEST(OVURLParts, SchemeHostAndPortComeFromTheAuthorityAlone) {
  struct Case {
    const char* url;
    const char* scheme;  // null when libcurl reads no absolute URL
    const char* host;
    const char* port = "";
  };
  const Case cases[] = {
      {"https://mdm.example.com/api/v1/checkin", "https", "mdm.example.com"},
      {"HTTPS://user:pw@Mdm.Example:8443/x?y=@z", "https", "Mdm.Example", "8443"},
      {"https://[::1]:8443/checkin", "https", "[::1]", "8443"},
      {"https://127.0.0.1:60877/checkin", "https", "127.0.0.1", "60877"},
      {"https://mdm.example.com:443/", "https", "mdm.example.com", "443"},
      {"https://host.example?q=1", "https", "host.example"},
      {"ftp://files.example/a", "ftp", "files.example"},
      {"mailto:someone@example.com", nullptr, nullptr},
      {"relative/path:with/colon", nullptr, nullptr},
      {"/absolute/path", nullptr, nullptr},
      {"https://", nullptr, nullptr},
      {"https://host.example:99999/", nullptr, nullptr},
      {"https://[::1/", nullptr, nullptr},
      {"https://host.example:8x/", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  // What is shown of a URL is what libcurl reads of it.
  for (const auto read : {&ovu_URLParts, &ovu_URLPartsAsWritten}) {
    SCOPED_TRACE(read == &ovu_URLParts ? "by libcurl" : "as written");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url);
      std::optional<OVURLParts> parts = read(c.url);
      ASSERT_EQ(parts.has_value(), c.scheme != nullptr);
      if (!parts) continue;
      EXPECT_EQ(parts->scheme, c.scheme);
      EXPECT_EQ(parts->host, c.host);
      EXPECT_EQ(parts->port, c.port);
    }
  }
}

// The checks and the connection read a URL alike: what libcurl refuses to connect to is no https
// URL, and libcurl's leniency about slashes does not invent a host the URL never wrote.
TEST(OVURLParts, AnHttpsURLIsOneLibcurlConnectsToWithAWrittenHost) {
  for (const char* good : {"https://mdm.example.com/api", "HTTPS://H.EXAMPLE/script.TXT",
                           "https://u:p@[::1]:8443/x?y#z", "https://host.example?q=1"}) {
    EXPECT_TRUE(ovu_isHTTPSURL(good)) << good;
  }
  for (const char* bad :
       {"http://mdm.example.com/", "ftp://mdm.example.com/", "https://", "https:///path",
        "https:/host.example/a", "https:host.example", "https://?q=1", "https://#f",
        "https://host.example:99999/", "https://[::1/", "https://host example/",
        "https://%zz.example/", "relative/path", ""}) {
    EXPECT_FALSE(ovu_isHTTPSURL(bad)) << bad;
  }
  EXPECT_FALSE(ovu_isHTTPSURL(std::string_view("https://a\0.b", 12)));
}
