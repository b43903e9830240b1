#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/device/OVDevice.h"
#include "foundation/net/OVDownloadManager.h"
#include "foundation/log/OVLog.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/LocalServer.h"
#include "testsupport/TestPKI.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUserAgent = "Orvane-Client/4.2 (TestModel; OS 12_0) ClientBuild/1234";

std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    files.push_back(entry.path());
  }
  return files;
}

LocalServer::Response ok(std::string body) {
  return LocalServer::Response{200, "application/octet-stream", std::move(body), {}};
}

class OVDownloadManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPKI(pkiHome_.path()); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    OVLog::setLogLevel(OVLogLevelPacket);
    fs::create_directories(folder);
  }
  void TearDown() override { OVLog::setLogLevel(OVLog::kInitialLevel); }

  static LocalServer::Options serverWith(const TestPKI::Credential& identity) {
    LocalServer::Options options;
    options.identity = identity;
    return options;
  }
  OVDownloadManager::Options options() const {
    OVDownloadManager::Options options;
    options.userAgent = kUserAgent;
    options.caBundle = pki_->serverCA();
    options.idleTimeout = std::chrono::seconds(10);
    options.maxBytes = 1024 * 1024;
    return options;
  }

  static inline OVTestHome pkiHome_;
  static inline TestPKI* pki_ = nullptr;
  OVTestHome home;
  fs::path folder = home.path() / "scripts/cache/apps";
  OVConsoleRecorder console;
  LocalServer server{serverWith(pki_->server())};
};

}  // namespace

TEST_F(OVDownloadManagerTest, StoresTheBodyUnderANewNameWithTheClientsUserAgent) {
  const std::string package = std::string("PK\x03\x04", 4) + std::string(100000, 'p');
  server.route("/packages/app.ovp", [&](const LocalServer::Request&) { return ok(package); });
  OVDownloadManager manager(options());

  OVError error;
  std::optional<fs::path> first =
      manager.downloadFileAtUrl(server.url("/packages/app.ovp"), folder, &error);
  std::optional<fs::path> second =
      manager.downloadFileAtUrl(server.url("/packages/app.ovp"), folder, &error);
  ASSERT_TRUE(first) << error;
  ASSERT_TRUE(second) << error;
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), folder);
  EXPECT_NE(first->filename(), "app.ovp");
  EXPECT_NE(first->filename().string().front(), '.');
  EXPECT_EQ(ovTestReadFile(*first), package);
  EXPECT_EQ(ovTestReadFile(*second), package);
  EXPECT_THAT(filesIn(folder), ::testing::UnorderedElementsAre(*first, *second));

  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].header("User-Agent"), kUserAgent);
  const std::string url = server.url("/packages/app.ovp");
  EXPECT_TRUE(console.contains("Info: Starting download OVP package from URL: '" + url + "'"));
  EXPECT_TRUE(console.contains(
      "Debug: downloadTaskWithURL completed with status code: 200 for URL '" + url + "'"));
  EXPECT_TRUE(console.contains("Info: Download fininshed, saved at '" + first->string() + "'"));
}

TEST_F(OVDownloadManagerTest, AStatusOtherThan200IsError1803AndLeavesNoFile) {
  server.route("/gone", [](const LocalServer::Request&) {
    return LocalServer::Response{404, "text/plain", "not here", {}};
  });
  server.route("/broken", [](const LocalServer::Request&) {
    return LocalServer::Response{500, "text/plain", "oops", {}};
  });
  // A redirect status without a place to go is just another status.
  server.route("/nowhere", [](const LocalServer::Request&) {
    return LocalServer::Response{302, "text/plain", "", {}};
  });
  OVDownloadManager manager(options());
  for (const char* path : {"/gone", "/broken", "/nowhere"}) {
    OVError error;
    EXPECT_FALSE(manager.downloadFileAtUrl(server.url(path), folder, &error)) << path;
    EXPECT_EQ(error.domain, kOVDeviceManagementErrorDomain);
    EXPECT_EQ(error.code, kOVDownloadErrorHTTPStatus);
    EXPECT_EQ(error.description, "");
    EXPECT_FALSE(error.underlying);
  }
  EXPECT_THAT(filesIn(folder), ::testing::IsEmpty());
}

TEST_F(OVDownloadManagerTest, FollowsAndLogsHttpsRedirects) {
  server.route("/old", [&](const LocalServer::Request&) {
    return LocalServer::Response{302, "text/plain", "moved", {{"Location", "/middle"}}};
  });
  server.route("/middle", [&](const LocalServer::Request&) {
    return LocalServer::Response{301, "text/plain", "", {{"Location", server.url("/new")}}};
  });
  server.route("/new", [](const LocalServer::Request&) { return ok("final body"); });
  OVDownloadManager manager(options());
  OVError error;
  std::optional<fs::path> stored = manager.downloadFileAtUrl(server.url("/old"), folder, &error);
  ASSERT_TRUE(stored) << error;
  EXPECT_EQ(ovTestReadFile(*stored), "final body");
  EXPECT_TRUE(console.contains("Info: Redirecting to '" + server.url("/middle") +
                               "' with response URL '" + server.url("/old") + "'"));
  EXPECT_TRUE(console.contains("Info: Redirecting to '" + server.url("/new") +
                               "' with response URL '" + server.url("/middle") + "'"));
}

TEST_F(OVDownloadManagerTest, RefusesEverythingButHttpsAlsoAcrossRedirects) {
  server.route("/downgrade", [](const LocalServer::Request&) {
    return LocalServer::Response{302, "text/plain", "", {{"Location", "http://127.0.0.1:1/x"}}};
  });
  server.route("/loop", [&](const LocalServer::Request&) {
    return LocalServer::Response{302, "text/plain", "", {{"Location", "/loop"}}};
  });
  OVDownloadManager manager(options());
  struct Case {
    std::string url;
    long code;
  };
  for (const Case& c : {Case{"http://127.0.0.1:" + std::to_string(server.port()) + "/x",
                             CURLE_UNSUPPORTED_PROTOCOL},
                        Case{"file:///etc/passwd", CURLE_UNSUPPORTED_PROTOCOL},
                        Case{server.url("/downgrade"), CURLE_UNSUPPORTED_PROTOCOL},
                        Case{server.url("/loop"), CURLE_TOO_MANY_REDIRECTS}}) {
    OVError error;
    EXPECT_FALSE(manager.downloadFileAtUrl(c.url, folder, &error)) << c.url;
    EXPECT_EQ(error.domain, kOVTransportErrorDomain) << c.url;
    EXPECT_EQ(error.code, c.code) << c.url;
    EXPECT_TRUE(console.contains("Error: Failed to dowload from URL '" + c.url + "'"));
  }
  EXPECT_THAT(filesIn(folder), ::testing::IsEmpty());
}

TEST_F(OVDownloadManagerTest, RefusesAServerTheCABundleDoesNotVouchFor) {
  LocalServer rogue(serverWith(pki_->rogueServer()));
  rogue.route("/app.ovp", [](const LocalServer::Request&) { return ok("evil"); });
  OVDownloadManager manager(options());
  OVError error;
  EXPECT_FALSE(manager.downloadFileAtUrl(rogue.url("/app.ovp"), folder, &error));
  EXPECT_EQ(error.domain, kOVTransportErrorDomain);
  EXPECT_EQ(error.code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_THAT(filesIn(folder), ::testing::IsEmpty());
}

TEST_F(OVDownloadManagerTest, StopsABodyPastTheSizeCap) {
  server.route("/large", [](const LocalServer::Request&) { return ok(std::string(4096, 'L')); });
  server.route("/endless", [](const LocalServer::Request&) {
    LocalServer::Response response = ok("");
    response.bodyStream = [] { return std::optional<std::string>(std::string(1024, 'E')); };
    return response;
  });
  server.route("/fits", [](const LocalServer::Request&) { return ok(std::string(2048, 'F')); });
  OVDownloadManager::Options capped = options();
  capped.maxBytes = 2048;
  OVDownloadManager manager(capped);
  for (const char* path : {"/large", "/endless"}) {
    OVError error;
    EXPECT_FALSE(manager.downloadFileAtUrl(server.url(path), folder, &error)) << path;
    EXPECT_EQ(error.domain, kOVTransportErrorDomain);
    EXPECT_EQ(error.code, CURLE_FILESIZE_EXCEEDED);
  }
  EXPECT_THAT(filesIn(folder), ::testing::IsEmpty());
  EXPECT_TRUE(manager.downloadFileAtUrl(server.url("/fits"), folder));
}

TEST_F(OVDownloadManagerTest, GivesUpOnABodyThatStalls) {
  server.route("/stall", [](const LocalServer::Request&) {
    LocalServer::Response response = ok("");
    auto sent = std::make_shared<bool>(false);
    response.bodyStream = [sent]() -> std::optional<std::string> {
      if (!*sent) {
        *sent = true;
        return std::string("first bytes");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return std::string();  // nothing more, but the body goes on
    };
    return response;
  });
  OVDownloadManager::Options impatient = options();
  impatient.idleTimeout = std::chrono::milliseconds(300);
  OVDownloadManager manager(impatient);
  OVError error;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(manager.downloadFileAtUrl(server.url("/stall"), folder, &error));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(error.domain, kOVTransportErrorDomain);
  EXPECT_EQ(error.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_THAT(filesIn(folder), ::testing::IsEmpty());
}

TEST_F(OVDownloadManagerTest, ShowsTheFinalBodyToAnObserverAsItArrives) {
  const std::string body(300000, 'b');
  server.route("/redirected", [&](const LocalServer::Request&) {
    return LocalServer::Response{307, "text/plain", "redirect body", {{"Location", "/body"}}};
  });
  server.route("/body", [&](const LocalServer::Request&) { return ok(body); });
  OVDownloadManager manager(options());
  std::string seen;
  size_t calls = 0;
  std::optional<fs::path> stored = manager.downloadFileAtUrl(server.url("/redirected"), folder,
                                                             nullptr, [&](std::string_view bytes) {
                                                               seen += bytes;
                                                               ++calls;
                                                             });
  ASSERT_TRUE(stored);
  EXPECT_EQ(seen, body);
  EXPECT_GT(calls, 1u);

  OVError error;
  EXPECT_FALSE(manager.downloadFileAtUrl(server.url("/body"), folder, &error,
                                         [](std::string_view) { throw std::runtime_error("no"); }));
  EXPECT_EQ(error.code, CURLE_WRITE_ERROR);
  EXPECT_THAT(filesIn(folder), ::testing::ElementsAre(*stored));
}

TEST_F(OVDownloadManagerTest, AMissingDestinationFolderFailsBeforeAnyRequest) {
  OVDownloadManager manager(options());
  OVError error;
  EXPECT_FALSE(manager.downloadFileAtUrl(server.url("/x"), home.path() / "missing", &error));
  EXPECT_EQ(error.domain, kOVPOSIXErrorDomain);
  EXPECT_EQ(error.code, ENOENT);
  EXPECT_THAT(server.requests(), ::testing::IsEmpty());
}

TEST_F(OVDownloadManagerTest, InSeriesEachOutcomeIsReportedInOrderAndAFailureDoesNotStopTheRest) {
  server.route("/one.ovp", [](const LocalServer::Request&) {
    return LocalServer::Response{404, "text/plain", "", {}};
  });
  server.route("/two.ovp", [](const LocalServer::Request&) { return ok("two"); });
  OVDownloadManager manager(options());

  struct Outcome {
    bool success;
    std::optional<fs::path> file;
    std::string url;
    long code;
  };
  std::vector<Outcome> outcomes;
  manager.downloadFilesInSeriesAt(
      {server.url("/one.ovp"), server.url("/two.ovp")}, folder,
      [&](bool success, const std::optional<fs::path>& file, const std::string& url,
          const OVError* error) {
        // The next download starts only after this returns.
        EXPECT_EQ(server.requests().size(), outcomes.size() + 1);
        outcomes.push_back({success, file, url, error ? error->code : 0});
      });
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[0].success);
  EXPECT_FALSE(outcomes[0].file);
  EXPECT_EQ(outcomes[0].url, server.url("/one.ovp"));
  EXPECT_EQ(outcomes[0].code, kOVDownloadErrorHTTPStatus);
  EXPECT_TRUE(outcomes[1].success);
  ASSERT_TRUE(outcomes[1].file);
  EXPECT_EQ(ovTestReadFile(*outcomes[1].file), "two");
  EXPECT_EQ(outcomes[1].code, 0);
}

TEST_F(OVDownloadManagerTest, AtOnceEveryDownloadIsDoneOnReturn) {
  std::vector<std::string> urls;
  for (int i = 0; i < 5; ++i) {
    std::string path = "/parallel" + std::to_string(i);
    server.route(path,
                 [i](const LocalServer::Request&) { return ok("body " + std::to_string(i)); });
    urls.push_back(server.url(path));
  }
  OVDownloadManager manager(options());
  std::mutex mutex;
  std::set<std::string> contents;
  std::atomic<int> callbacks = 0;
  manager.downloadFilesAt(
      urls, folder,
      [&](bool success, const std::optional<fs::path>& file, const std::string&, const OVError*) {
        ++callbacks;
        std::lock_guard lock(mutex);
        if (success) contents.insert(ovTestReadFile(*file));
      });
  EXPECT_EQ(callbacks, 5);
  EXPECT_EQ(contents.size(), 5u);
  EXPECT_EQ(filesIn(folder).size(), 5u);
}

// The only test of this program that makes the process's shared manager.
TEST_F(OVDownloadManagerTest, TheSharedManagerTakesTheSettingsAndTheDeviceUserAgent) {
  server.route("/shared.ovp", [](const LocalServer::Request&) { return ok("shared"); });
  home.settings().caBundle = pki_->serverCA();
  OVDownloadManager& manager = OVDownloadManager::sharedInstance(home.settings());
  EXPECT_EQ(&manager, &OVDownloadManager::sharedInstance(home.settings()));
  std::optional<fs::path> stored = manager.downloadFileAtUrl(server.url("/shared.ovp"), folder);
  ASSERT_TRUE(stored);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), OVDevice(home.settings()).userAgent());
}
