#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "foundation/platform/OVCurl.h"
#include "foundation/platform/OVCurlSession.h"
#include "testsupport/OVInheritedDescriptors.h"
#include "testsupport/OVLocalServerTest.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// A folder of CAs as OpenSSL looks them up, like the system's: `certificate` under
// "<subject hash>.0".
void writeCAFolder(const fs::path& certificate, const fs::path& folder) {
  FILE* file = std::fopen(certificate.c_str(), "r");
  ASSERT_NE(file, nullptr);
  X509* ca = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  ASSERT_NE(ca, nullptr);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  ovTestWriteFile(folder / name, ovTestReadFile(certificate));
}

class OVCurlTLSPolicyTest : public OVLocalServerTest {
 protected:
  // One GET of `url` with a CA folder that vouches for the rogue server, standing for the
  // system's, and the policy applied with `caBundle` when asked.
  CURLcode fetch(const std::string& url, bool applyPolicy, const fs::path& caBundle) {
    OVCurlEasy easy = ovu_newCurlEasy();
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_CAPATH, caFolder.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, discard);
    if (applyPolicy) {
      CURLcode applied = ovu_applyTLSPolicy(easy.get(), caBundle);
      if (applied != CURLE_OK) return applied;
    }
    return curl_easy_perform(easy.get());
  }

  OVTestHome home;
  fs::path caFolder = home.path() / "certs";
};

}  // namespace

TEST_F(OVCurlTLSPolicyTest, WithACABundleNoOtherCAIsTrusted) {
  writeCAFolder(pki().rogueCA(), caFolder);
  LocalServer& rogue = serve(pki().rogueServer());
  rogue.route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });
  LocalServer& server = serve();
  server.route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });

  ASSERT_EQ(fetch(rogue.url("/"), false, {}), CURLE_OK) << "the CA folder vouches for it";
  EXPECT_EQ(fetch(rogue.url("/"), true, pki().serverCA()), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(fetch(server.url("/"), true, pki().serverCA()), CURLE_OK);
  // Without a bundle the system's CAs stay in force.
  EXPECT_EQ(fetch(rogue.url("/"), true, {}), CURLE_OK);
}

// The bundle is read once for every handle of the process, and again once its file changes: a
// CA taken out of it is no longer trusted, and one put in is.
TEST_F(OVCurlTLSPolicyTest, TheSharedBundleIsReadAgainWhenItsFileChanges) {
  LocalServer& rogue = serve(pki().rogueServer());
  rogue.route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });
  LocalServer& server = serve();
  server.route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });
  const fs::path bundle = home.path() / "bundle.pem";
  ovTestWriteFile(bundle, ovTestReadFile(pki().serverCA()));

  X509_STORE* first = nullptr;
  X509_STORE* again = nullptr;
  OVCurlEasy easy = ovu_newCurlEasy();
  ASSERT_EQ(ovu_applyTLSPolicy(easy.get(), bundle, &first), CURLE_OK);
  ASSERT_EQ(ovu_applyTLSPolicy(easy.get(), bundle, &again), CURLE_OK);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, again) << "the same file read twice";
  EXPECT_EQ(fetch(server.url("/"), true, bundle), CURLE_OK);
  EXPECT_EQ(fetch(rogue.url("/"), true, bundle), CURLE_PEER_FAILED_VERIFICATION);

  ovTestWriteFile(bundle, ovTestReadFile(pki().rogueCA()));
  EXPECT_EQ(fetch(server.url("/"), true, bundle), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(fetch(rogue.url("/"), true, bundle), CURLE_OK);

  fs::remove(bundle);
  EXPECT_EQ(fetch(rogue.url("/"), true, bundle), CURLE_SSL_CACERT_BADFILE);
}

TEST(OVCurlTLSPolicy, ReportsAnOptionLibcurlRefuses) {
  OVCurlEasy easy = ovu_newCurlEasy();
  EXPECT_NE(ovu_applyTLSPolicy(easy.get(), std::string(9 * 1024 * 1024, 'a')), CURLE_OK);
  EXPECT_EQ(ovu_applyTLSPolicy(easy.get(), "/etc/ssl/certs/ca-certificates.crt"), CURLE_OK);
}

// libcurl opens its sockets, and the wake-up socket pair of each multi handle (also the one an
// easy handle's transfer makes inside and keeps while the handle lives), without close-on-exec.
// A program started while the client talks to its server, by whatever starts it, inherits none
// of them: nothing but its standard input, output and error. Each row holds one place where the
// client marks them, the others left out.
TEST_F(OVCurlTLSPolicyTest, AProgramStartedDuringExchangesInheritsNothingOfLibcurl) {
  // An easy transfer of `url` under the policy; the handle is kept, and with it what libcurl
  // made for the transfer.
  auto easyTransfer = [](const std::string& url, curl_slist* heldNames) {
    auto easy = std::make_shared<OVCurlEasy>(ovu_newCurlEasy());
    EXPECT_EQ(ovu_applyTLSPolicy(easy->get(), pki().serverCA()), CURLE_OK);
    curl_easy_setopt(easy->get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy->get(), CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy->get(), CURLOPT_RESOLVE, heldNames);
    curl_easy_setopt(easy->get(), CURLOPT_CONNECTTIMEOUT, 20L);
    return easy;
  };
  auto sessionExchange = [](const std::string& url) {
    auto session = std::make_shared<OVCurlSession>(OVCurlSession::Configuration{pki().serverCA()});
    std::promise<OVHTTPTaskResult> answered;
    OVURLRequest request;
    request.url = url;
    session->start(request,
                   [&answered](OVHTTPTaskResult result) { answered.set_value(std::move(result)); });
    EXPECT_EQ(answered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return session;
  };
  const struct {
    const char* what;
    std::function<std::shared_ptr<void>(LocalServer&)> exchange;
  } rows[] = {
      // The name is held (as a shared cache of answers holds it): nothing is resolved, and the
      // connection's socket is the first chance.
      {"an easy exchange alone",
       [&](LocalServer& server) -> std::shared_ptr<void> {
         const std::string port = server.url("").substr(std::string("https://127.0.0.1:").size());
         std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> held(
             curl_slist_append(nullptr, ("127.0.0.1:" + port + ":127.0.0.1").c_str()),
             &curl_slist_free_all);
         auto easy = easyTransfer(server.url("/"), held.get());
         EXPECT_EQ(curl_easy_perform(easy->get()), CURLE_OK);
         curl_easy_setopt(easy->get(), CURLOPT_RESOLVE, nullptr);
         return easy;
       }},
      {"an easy transfer that never connects",
       [&](LocalServer&) -> std::shared_ptr<void> {
         auto easy = easyTransfer("https://no-such-host.invalid/", nullptr);
         EXPECT_NE(curl_easy_perform(easy->get()), CURLE_OK);
         return easy;
       }},
      // Refused before any name or socket: the session has begun, and has made its multi
      // handle, but never connected.
      {"a session before its first connection",
       [&](LocalServer&) -> std::shared_ptr<void> {
         return sessionExchange("http://127.0.0.1:1/");
       }},
      {"an easy exchange, then a session's",
       [&](LocalServer& server) -> std::shared_ptr<void> {
         auto easy = easyTransfer(server.url("/"), nullptr);
         EXPECT_EQ(curl_easy_perform(easy->get()), CURLE_OK);
         return std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
             easy, sessionExchange(server.url("/")));
       }},
  };
  // libcurl's and OpenSSL's set-up, once a process, are no exchange's.
  auto warmUp = std::make_unique<LocalServer>(serverOptions(pki().server()));
  sessionExchange(warmUp->url("/"));
  warmUp.reset();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The server's end of each connection is not close-on-exec, and no descriptor of the
    // client: the server is ended, closing them, before the listing.
    auto server = std::make_unique<LocalServer>(serverOptions(pki().server()));
    const std::map<std::string, int> before = ovTestInheritedDescriptors();
    std::shared_ptr<void> alive = row.exchange(*server);
    server.reset();
    EXPECT_THAT(ovTestDescriptorsInheritedSince(before), ::testing::IsEmpty());
  }
}
