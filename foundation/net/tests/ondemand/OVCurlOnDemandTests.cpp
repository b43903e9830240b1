// The HTTPS session on libcurl bound on first use, as Tidewell has it. The session's and the
// downloads' own tests run in this program too, so every call the transport makes goes through
// the binding.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>

#include "foundation/net/OVHTTPSession.h"
#include "testsupport/OVLocalServerTest.h"
#include "testsupport/OVTestHome.h"

using namespace std::chrono_literals;

namespace {

bool mapsLibcurl() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/libcurl") != std::string::npos) return true;
  }
  return false;
}

class OVCurlOnDemandTest : public OVLocalServerTest {};

// Making a session loads nothing; its first exchange, over mutual TLS, loads libcurl.
TEST_F(OVCurlOnDemandTest, TheFirstExchangeLoadsLibcurl) {
  LocalServer::Options options = serverOptions(pki().server());
  options.clientCA = pki().deviceCA();
  options.requireClientCertificate = true;
  LocalServer& server = serve(options);
  server.route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });

  EXPECT_FALSE(mapsLibcurl());
  OVHTTPSession::Configuration configuration;
  configuration.caBundle = pki().serverCA();
  OVHTTPSession session(configuration);
  const TestPKI::Credential credential = pki().issueClientCredential("device-9");
  const std::string key = ovTestReadFile(credential.privateKey);
  session.setClientIdentity(OVTLSClientIdentity{ovTestReadFile(credential.certificate),
                                                OVSecretString(key.data(), key.size())});
  EXPECT_FALSE(mapsLibcurl());

  OVURLRequest request;
  request.url = server.url("/");
  auto answered = std::make_shared<std::promise<OVHTTPTaskResult>>();
  std::future<OVHTTPTaskResult> result = answered->get_future();
  session.dataTask(
      request, [answered](OVHTTPTaskResult outcome) { answered->set_value(std::move(outcome)); });
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  const OVHTTPTaskResult outcome = result.get();
  EXPECT_FALSE(outcome.error) << outcome.error->description;
  EXPECT_TRUE(mapsLibcurl());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].clientCommonName, "device-9");
}

}  // namespace
