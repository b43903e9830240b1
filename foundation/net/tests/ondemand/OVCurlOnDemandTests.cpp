// The HTTPS session on libcurl bound on first use, as Tidewell has it. The session's and the
// downloads' own tests run in this program too, so every call the transport makes goes through
// the binding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net/OVHTTPSession.h"
#include "foundation/platform/OVURLParts.h"
#include "testsupport/ChildProgram.h"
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

// Reading a URL needs no exchange: libcurl is loaded for the reading only, so a program that
// reads URLs at rest does not keep it, nor the dozen libraries it brings. Readings on several
// threads at once each hold it while they read.
TEST(OVCurlOnDemandURLReading, ReadingURLsLeavesLibcurlUnloaded) {
  ASSERT_FALSE(mapsLibcurl()) << "an earlier test of this process bound libcurl";
  struct Case {
    const char* url;
    const char* scheme;  // null: not read as an absolute URL
    const char* host;
  };
  const Case cases[] = {
      {"https://Checkin.Example.com:8443/checkin", "https", "Checkin.Example.com"},
      {"https://[::1]:8443/apps", "https", "[::1]"},
      {"ftp://files.example/readme", "ftp", "files.example"},
      {"/a/relative/reference", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<OVURLParts> parts = ovu_URLParts(c.url);
    ASSERT_EQ(parts.has_value(), c.scheme != nullptr);
    if (parts) {
      EXPECT_EQ(parts->scheme, c.scheme);
      EXPECT_EQ(parts->host, c.host);
    }
    EXPECT_FALSE(mapsLibcurl());
  }

  std::vector<std::thread> readers;
  std::vector<int> misread(4, 0);
  for (size_t reader = 0; reader < misread.size(); ++reader) {
    readers.emplace_back([reader, &misread] {
      for (int i = 0; i < 8; ++i) {
        const std::string host = "host-" + std::to_string(reader) + "-" + std::to_string(i);
        const std::optional<OVURLParts> parts = ovu_URLParts("https://" + host + ".example/");
        if (!parts || parts->host != host + ".example") ++misread[reader];
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(misread, std::vector<int>(4, 0));
  EXPECT_FALSE(mapsLibcurl());
}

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
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  const OVHTTPTaskResult outcome = result.get();
  EXPECT_FALSE(outcome.error) << outcome.error->description;
  EXPECT_TRUE(mapsLibcurl());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].clientCommonName, "device-9");

  // A URL read once the transport holds libcurl leaves it held: the next exchange is made.
  const std::optional<OVURLParts> parts = ovu_URLParts(server.url("/"));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->host, "127.0.0.1");
  EXPECT_TRUE(mapsLibcurl());
  auto answeredAgain = std::make_shared<std::promise<OVHTTPTaskResult>>();
  std::future<OVHTTPTaskResult> again = answeredAgain->get_future();
  session.dataTask(request, [answeredAgain](OVHTTPTaskResult answer) {
    answeredAgain->set_value(std::move(answer));
  });
  ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
  const OVHTTPTaskResult secondOutcome = again.get();
  EXPECT_FALSE(secondOutcome.error) << secondOutcome.error->description;
  EXPECT_EQ(server.requests().size(), 2u);
}

// A libcurl.so.4 that cannot be loaded, or that cannot be used, ends the first exchange with an
// error that names the reason; the exchange completes and nothing is thrown.
TEST(OVCurlOnDemandLoading, AnUnusableLibcurlEndsTheExchangeWithTheReason) {
  OVTestHome home;
  const std::filesystem::path empty = home.path() / "empty";
  const std::filesystem::path text = home.path() / "text";
  const std::filesystem::path none = home.path() / "none";
  for (const std::filesystem::path& folder : {empty, text, none}) {
    std::filesystem::create_directories(folder);
  }
  std::ofstream(empty / "libcurl.so.4");
  std::ofstream(text / "libcurl.so.4") << std::string(200, '#') << "\nnot a library\n";
  struct Case {
    std::filesystem::path folder;
    std::vector<std::string> reason;  // fragments of the error's description
  };
  const Case cases[] = {
      {empty, {"libcurl.so.4 cannot be loaded: ", "/empty/libcurl.so.4: file too short"}},
      {text, {"libcurl.so.4 cannot be loaded: ", "/text/libcurl.so.4: invalid ELF header"}},
      {OV_CURL_STAND_IN_LACKING,
       {"libcurl.so.4 cannot be used: ", "undefined symbol: curl_url_set"}},
      {OV_CURL_STAND_IN_FAILING, {"cannot be set up: Failed initialization (stand-in)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    std::vector<std::string> environment{"LD_LIBRARY_PATH=" + c.folder.string()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        environment.push_back(std::string(name) + "=" + value);
      }
    }
    const std::filesystem::path output = home.path() / "probe.txt";
    std::filesystem::remove(output);
    const ChildProgram::Result result =
        ChildProgram::run({OV_CURL_EXCHANGE_PROBE}, environment, output, 60s);
    const std::string printed = ovTestReadFile(output);
    EXPECT_EQ(result.exitStatus, 0) << printed;
    EXPECT_EQ(printed.rfind("completed " + std::to_string(kOVTransportErrorSetupFailed) +
                                " The HTTPS transport cannot be set up: ",
                            0),
              0u)
        << printed;
    for (const std::string& fragment : c.reason) {
      EXPECT_NE(printed.find(fragment), std::string::npos) << printed;
    }
  }
  // The system's libcurl, with an empty folder first on the path: the exchange is made and
  // fails to connect.
  const std::filesystem::path output = home.path() / "probe.txt";
  std::filesystem::remove(output);
  EXPECT_EQ(
      ChildProgram::run({OV_CURL_EXCHANGE_PROBE}, {"LD_LIBRARY_PATH=" + none.string()}, output, 60s)
          .exitStatus,
      0);
  EXPECT_EQ(ovTestReadFile(output).rfind(
                "completed " + std::to_string(kOVTransportErrorCannotConnect) + " ", 0),
            0u)
      << ovTestReadFile(output);
}

}  // namespace
