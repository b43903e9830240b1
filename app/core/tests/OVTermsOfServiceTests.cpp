/*
 * Checks both halves of the terms-of-service exchange without a network: the request that carries
 * the token, and the reading of the answer. The answers are finished HTTP results built by hand
 * and passed to check(), which gives either the terms' HTML or a kind with a failure text.
 * Together the cases fix an order of precedence: a transport error outranks the body, and a
 * readable body outranks the HTTP status.
 */
#include "app/core/OVTermsOfService.h"

#include <gtest/gtest.h>

namespace {

// The response must be assigned before its status code can be set through it. The error is left as
// constructed, so check() sees a transfer that completed.
OVHTTPTaskResult answer(long status, const std::string& body) {
  OVHTTPTaskResult result;
  result.response = OVHTTPURLResponse{};
  result.response->statusCode = status;
  result.data.assign(body.begin(), body.end());
  return result;
}

TEST(OVTermsOfServiceTests, PostsTheTokenAsCompactJSON) {
  // The quote in the token must come out escaped, while "+", "/" and "=" must pass unchanged;
  // percent-encoding as in a form would alter them.
  const OVURLRequest request = OVTermsOfService::request("https://mdm.example/tos", "to\"ken+/=");
  EXPECT_EQ(request.url, "https://mdm.example/tos");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.valueForHTTPHeaderField("content-type"), "application/json");
  ASSERT_TRUE(request.body.has_value());
  EXPECT_EQ(std::string(request.body->begin(), request.body->end()), R"({"nonce":"to\"ken+/="})");
}

TEST(OVTermsOfServiceTests, TermsComeFromResultsWhateverTheStatus) {
  // Status 500 with terms in the body still counts as terms, and the "errorMsg" beside "results"
  // is ignored.
  for (long status : {200L, 500L}) {
    const auto checked = OVTermsOfService::check(
        answer(status, R"({"results": {"termsOfService": "<p>Terms</p>"}, "errorMsg": "x"})"));
    EXPECT_EQ(checked.termsHTML, "<p>Terms</p>");
    EXPECT_EQ(checked.kind, OVTermsOfService::Answer::Terms);
  }
}

TEST(OVTermsOfServiceTests, EveryOtherAnswerFailsWithAReason) {
  using Answer = OVTermsOfService::Answer;
  struct Case {
    long status;
    const char* body;
    Answer::Kind kind;
    const char* failure;
  };
  // An "errorMsg" need not be text: the number 17 is reported as "server error: 17". The status
  // decides only where the body is empty, so 503 gives StatusError and 200 gives "empty answer".
  const Case cases[] = {
      {200, R"({"errorMsg": "token expired"})", Answer::ServerError, "server error: token expired"},
      {400, R"({"errorMsg": 17})", Answer::ServerError, "server error: 17"},
      {200, R"({"results": null})", Answer::NoTerms, "\"results\" is not an object"},
      {200, R"({"results": 3})", Answer::NoTerms, "\"results\" is not an object"},
      {200, R"({"results": {"termsOfService": null}})", Answer::NoTerms,
       "\"results\" holds no \"termsOfService\" text"},
      {200, R"({"results": {"termsOfService": 5}})", Answer::NoTerms,
       "\"results\" holds no \"termsOfService\" text"},
      {200, R"({"results": {}})", Answer::NoTerms, "\"results\" holds no \"termsOfService\" text"},
      {200, R"({"other": 1})", Answer::NoTerms,
       "the answer holds neither \"results\" nor \"errorMsg\""},
      {200, R"(["results"])", Answer::NoTerms, "the answer is not a JSON object"},
      {200, "<html>not json</html>", Answer::NoTerms, "the answer is not JSON"},
      {200, R"({"results": {"termsOfService": "x")", Answer::NoTerms, "the answer is not JSON"},
      {503, "", Answer::StatusError, "HTTP status 503"},
      {200, "", Answer::NoTerms, "empty answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto checked = OVTermsOfService::check(answer(c.status, c.body));
    EXPECT_FALSE(checked.termsHTML.has_value());
    EXPECT_EQ(checked.kind, c.kind);
    EXPECT_EQ(checked.failure, c.failure);
  }
}

TEST(OVTermsOfServiceTests, ATransportErrorFailsEvenWithData) {
  // This body alone would yield the terms "t", so the failure below shows that the error is looked
  // at before the data.
  OVHTTPTaskResult result = answer(200, R"({"results": {"termsOfService": "t"}})");
  result.error = OVError{"com.orvane.transport.error", -1001, "timed out", nullptr};
  const auto checked = OVTermsOfService::check(result);
  EXPECT_FALSE(checked.termsHTML.has_value());
  EXPECT_EQ(checked.kind, OVTermsOfService::Answer::TransportError);
  EXPECT_EQ(checked.failure, "transport error: timed out");
}

}  // namespace
