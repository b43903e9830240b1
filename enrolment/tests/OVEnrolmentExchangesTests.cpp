#include "enrolment/OVEnrolmentExchanges.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "enrolment/tests/EnrolmentTestSupport.h"

namespace {

using EnrolmentExchangesUnitTest = EnrolmentManagerTest;

std::shared_ptr<const RegistrationResponse> webLoginAnswer(const std::optional<std::string>& page) {
  AuthenticationSchemeResponse_Builder scheme = AuthenticationSchemeResponse::builder();
  scheme.setAuthenticationMode(1).setPartialSignup(false).setPinResetByUser(false);
  scheme.setPresentationMode(2);
  if (page) scheme.setRegistrationAuthUrl(*page);
  return RegistrationResponse::builder()
      .setType(3)
      .setStatus(1)
      .setExtension(AuthenticationSchemeResponse::response(), scheme.build())
      .build();
}

TEST_F(EnrolmentExchangesUnitTest, AWebLoginPageIsTakenOnlyAsAnHTTPSPage) {
  const std::string askedAt = "https://mdm.example:8443/api/v2/Enrollment/enroll-capabilities";
  struct Case {
    const char* name;
    std::optional<std::string> page;
    std::optional<std::string> taken;  // none: refused with 604
  };
  const std::vector<Case> cases = {
      {"a path is put on the scheme and host, without the port", "/sso/login",
       "https://mdm.example/sso/login"},
      {"a full https URL stays as it is", "https://sso.example/login?x=1",
       "https://sso.example/login?x=1"},
      {"http is refused", "http://sso.example/login", std::nullopt},
      {"no page is refused", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->clear();
    auto manager = managerWithUser();
    auto answer = webLoginAnswer(c.page);
    onManager(manager, [&](Manager& m) {
      OVEnrolmentExchanges::parseEnrollCapabilitesResponse(m, *answer, "ada@example.com", askedAt);
    });
    std::optional<OVRegistrationAuthInfo> scheme = manager->currentAuthInfo();
    if (c.taken) {
      ASSERT_TRUE(scheme.has_value());
      EXPECT_FALSE(scheme->useNativeUI());
      EXPECT_EQ(scheme->webAuthURL(), c.taken);
      EXPECT_TRUE(client->errors().empty());
    } else {
      EXPECT_FALSE(scheme.has_value());
      ASSERT_EQ(client->errors().size(), 1u);
      EXPECT_EQ(client->errors()[0].code, kOVProtocolErrorUndecodable);
    }
  }
}

}  // namespace
