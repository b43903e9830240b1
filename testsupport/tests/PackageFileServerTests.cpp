/*
 * Fetches files from PackageFileServer over verified TLS and checks the bodies, headers and status
 * codes it answers with. A test publishes a path for the fixture's temporary file, writes that
 * file with writeFile() and requests it through verifyingClient(). The file is about 9 MB where
 * the body should take many writes, and two bytes where only the status or a connection matters.
 * The last two tests look at clients that misbehave: one leaves in the middle of a body, the other
 * connects and says nothing.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "testsupport/OVFinishesWithin.h"
#include "testsupport/OVLocalServerTest.h"
#include "testsupport/PackageFileServer.h"

namespace {

class PackageFileServerTest : public OVLocalServerTest {
 protected:
  void SetUp() override {
    // Only the name is chosen here, with the process ID to keep parallel test processes apart. The
    // file does not exist until a test writes it.
    file_ = std::filesystem::temp_directory_path() /
            ("ov-package-file-" + std::to_string(::getpid()) + ".zip");
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown().
    std::filesystem::remove(file_, ignored);
  }

  const std::filesystem::path& file() const { return file_; }

  void writeFile(const std::string& content) const {
    // Truncating replaces the earlier content. The stream is flushed and closed on return, so a
    // request made afterwards finds the whole file.
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    out << content;
  }

  static std::unique_ptr<httplib::SSLClient> verifyingClient(const PackageFileServer& server) {
    auto http = std::make_unique<httplib::SSLClient>("127.0.0.1", server.port());
    http->set_ca_cert_path(pki().serverCA().c_str());
    http->enable_server_certificate_verification(true);
    return http;
  }

 private:
  std::filesystem::path file_;
};

// Larger than the server's read and write size, and not a multiple of it.
std::string largeFileContent(char first) {
  std::string content((size_t{9} << 20) + 12345, '\0');
  // The pattern repeats every 251 bytes, which no power of two is a multiple of, so a block of
  // such a size sent twice, skipped or swapped would show. Contents made from 'a' and 'b' have
  // equal length but differ in every byte.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(first + i * 7 % 251);
  return content;
}

TEST_F(PackageFileServerTest, SendsTheFileAsItIsOnDiskAtEachRequestWithItsLength) {
  PackageFileServer server(pki().server());
  // Published before the file exists and rewritten between the requests, so the server has to open
  // it anew for each one.
  const std::string url = server.publish("/packages/a.zip", file());
  EXPECT_EQ(url, "https://127.0.0.1:" + std::to_string(server.port()) + "/packages/a.zip");

  for (char first : {'a', 'b'}) {
    const std::string content = largeFileContent(first);
    writeFile(content);
    auto http = verifyingClient(server);
    // The query is not part of the published path and must not keep it from matching.
    const httplib::Result answer = http->Get("/packages/a.zip?version=1");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/zip");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 9 MB.
    EXPECT_TRUE(answer->body == content) << "the body differs from the file";
  }
  EXPECT_EQ(server.bodiesSent(), 2u);
}

TEST_F(PackageFileServerTest, AnswersOtherPathsAndMethodsWithAnErrorStatus) {
  writeFile("PK");
  PackageFileServer server(pki().server());
  server.publish("/packages/a.zip", file());
  // A published path whose file is missing is answered like an unknown one, with 404. A known path
  // with another method gets 405, and none of these count as a body sent.
  server.publish("/packages/gone.zip", file().string() + ".missing");
  auto http = verifyingClient(server);
  EXPECT_EQ(http->Get("/packages/other.zip")->status, 404);
  EXPECT_EQ(http->Get("/packages/gone.zip")->status, 404);
  EXPECT_EQ(http->Post("/packages/a.zip", "x", "text/plain")->status, 405);
  EXPECT_EQ(server.bodiesSent(), 0u);
}

TEST_F(PackageFileServerTest, AClientLeavingMidBodyLeavesTheServerServing) {
  const std::string content = largeFileContent('c');
  writeFile(content);
  PackageFileServer server(pki().server());
  server.publish("/packages/a.zip", file());
  {
    auto http = verifyingClient(server);
    size_t received = 0;
    const httplib::Result cut = http->Get("/packages/a.zip", [&](const char*, size_t length) {
      received += length;
      // Returning false makes the client library give up the transfer after the first piece, so
      // the result is empty although the response had begun.
      return false;
    });
    EXPECT_FALSE(cut);
    EXPECT_LT(received, content.size());
  }
  auto http = verifyingClient(server);
  const httplib::Result answer = http->Get("/packages/a.zip");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_TRUE(answer->body == content);
}

TEST_F(PackageFileServerTest, EndingTheServerClosesAConnectionWhoseClientWentQuiet) {
  auto server = std::make_unique<PackageFileServer>(pki().server());
  // Connected, and then silent: the server's thread waits in the handshake.
  const int quiet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(server->port()));
  ASSERT_EQ(::connect(quiet, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Once a request on a second connection is answered, the first is surely accepted.
  writeFile("PK");
  server->publish("/packages/a.zip", file());
  ASSERT_TRUE(verifyingClient(*server)->Get("/packages/a.zip"));

  // If the server has not ended in time, the last callback shuts the silent connection down, so
  // that a failing run can finish instead of hanging.
  EXPECT_TRUE(ovTestFinishesWithin(
      std::chrono::seconds(30), [&] { server.reset(); }, [&] { ::shutdown(quiet, SHUT_RDWR); }));
  ::close(quiet);
}

}  // namespace
