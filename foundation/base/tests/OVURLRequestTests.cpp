#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "foundation/base/OVURLRequest.h"

using std::chrono::milliseconds;

TEST(OVURLRequest, ATimeOutThatIsNotAPositiveNumberMeansTheDefault) {
  struct Case {
    double seconds;
    milliseconds expected;
  };
  const milliseconds standard(60000);
  const Case cases[] = {
      {30, milliseconds(30000)},
      {0.3, milliseconds(300)},
      {0.0001, milliseconds(1)},
      {0, standard},
      {-5, standard},
      {std::nan(""), standard},
      {std::numeric_limits<double>::infinity(), standard},
      {-std::numeric_limits<double>::infinity(), standard},
      {1e300, milliseconds(24LL * 60 * 60 * 1000)},
  };
  for (const Case& c : cases) {
    OVURLRequest request;
    request.timeoutInterval = c.seconds;
    EXPECT_EQ(request.effectiveTimeout(), c.expected) << c.seconds;
  }
}

TEST(OVURLRequest, NamesTheFirstHeaderThatCannotBeSentAsItIs) {
  OVURLRequest request;
  request.addValue("application/x-protobuf", "Content-Type");
  request.addValue("Agent/1 (Linux; x86_64)", "User-Agent");
  EXPECT_FALSE(request.unsendableHeader());
  const std::pair<std::string, std::string> refused[] = {
      {"X-Note", "a\r\nInjected: yes"},
      {"X-Note", "a\nb"},
      {"X-Note", "a\rb"},
      {"X-Note", std::string("a\0b", 3)},
      {"X-Bad\nName", "v"},
      {"X:Colon", "v"},
      {"", "v"},
  };
  for (const auto& [name, value] : refused) {
    OVURLRequest bad = request;
    bad.headers.emplace_back(name, value);
    EXPECT_EQ(bad.unsendableHeader(), name) << value;
  }
}

TEST(OVHTTPURLResponse, TheContentTypeComesWithoutSurroundingBlanks) {
  OVHTTPURLResponse response;
  EXPECT_EQ(response.contentType(), "");
  response.headers.emplace_back("content-type", " \tapplication/x-protobuf \t");
  EXPECT_EQ(response.contentType(), "application/x-protobuf");
  EXPECT_EQ(ovu_trimHeaderBlanks("  "), "");
  EXPECT_EQ(ovu_trimHeaderBlanks("a b"), "a b");
}
