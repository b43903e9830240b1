#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net/OVDownloadManager.h"
#include "testsupport/OVLocalServerTest.h"
#include "testsupport/OVManualClock.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVTestWaits.h"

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

class OVDownloadManagerTest : public OVLocalServerTest {
 protected:
  void SetUp() override { fs::create_directories(folder); }

  OVDownloadManager::Options options() const {
    OVDownloadManager::Options options;
    options.userAgent = [] { return std::string(kUserAgent); };
    options.caBundle = pki().serverCA();
    options.idleTimeout = std::chrono::seconds(10);
    options.maxBytes = 1024 * 1024;
    return options;
  }

  OVScopedLogLevel logLevel{OVLogLevelPacket};
  OVTestHome home;
  fs::path folder = home.path() / "scripts/cache/apps";
  OVConsoleRecorder console;
  LocalServer& server = serve();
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
  EXPECT_TRUE(console.contains("Detail: Starting download OVP package from URL: '" + url + "'"));
  EXPECT_TRUE(console.contains(
      "Debug: downloadTaskWithURL completed with status code: 200 for URL '" + url + "'"));
  EXPECT_TRUE(console.contains("Detail: Download fininshed, saved at '" + first->string() + "'"));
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
                             kOVTransportErrorUnsupportedScheme},
                        Case{"file:///etc/passwd", kOVTransportErrorUnsupportedScheme},
                        Case{server.url("/downgrade"), kOVTransportErrorUnsupportedScheme},
                        Case{server.url("/loop"), kOVTransportErrorTooManyRedirects}}) {
    OVError error;
    EXPECT_FALSE(manager.downloadFileAtUrl(c.url, folder, &error)) << c.url;
    EXPECT_EQ(error.domain, kOVTransportErrorDomain) << c.url;
    EXPECT_EQ(error.code, c.code) << c.url;
    EXPECT_TRUE(console.contains("Error: Failed to dowload from URL '" + c.url + "'"));
  }
  EXPECT_THAT(filesIn(folder), ::testing::IsEmpty());
}

TEST_F(OVDownloadManagerTest, RefusesAServerTheCABundleDoesNotVouchFor) {
  LocalServer& rogue = serve(pki().rogueServer());
  rogue.route("/app.ovp", [](const LocalServer::Request&) { return ok("evil"); });
  OVDownloadManager manager(options());
  OVError error;
  EXPECT_FALSE(manager.downloadFileAtUrl(rogue.url("/app.ovp"), folder, &error));
  EXPECT_EQ(error.domain, kOVTransportErrorDomain);
  EXPECT_EQ(error.code, kOVTransportErrorServerCertificate);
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
    EXPECT_EQ(error.code, kOVTransportErrorTooLarge);
  }
  EXPECT_THAT(filesIn(folder), ::testing::IsEmpty());
  EXPECT_TRUE(manager.downloadFileAtUrl(server.url("/fits"), folder));
}

TEST_F(OVDownloadManagerTest, GivesUpOnABodyThatStallsForTheIdleTimeOut) {
  auto stalled = std::make_shared<std::promise<void>>();
  auto released = std::make_shared<std::promise<void>>();
  server.route("/stall", [stalled, released](const LocalServer::Request&) {
    LocalServer::Response response = ok("");
    auto sent = std::make_shared<bool>(false);
    response.bodyStream = [sent, stalled, released]() -> std::optional<std::string> {
      if (*sent) {
        stalled->set_value();
        released->get_future().wait_for(kOVTestWaitLimit);
        return std::nullopt;
      }
      *sent = true;
      return std::string("first bytes");
    };
    return response;
  });
  OVManualClock clock;
  OVDownloadManager::Options options = this->options();
  options.idleTimeout = std::chrono::seconds(60);
  options.clock = &clock;
  OVDownloadManager manager(options);

  OVError error;
  std::future<bool> download = std::async(std::launch::async, [&] {
    return manager.downloadFileAtUrl(server.url("/stall"), folder, &error).has_value();
  });
  ASSERT_TRUE(ovTestBecomesReady(stalled->get_future(), "the server to send the first bytes"));
  // The client notices the time only as libcurl reports progress: keep the clock moving until
  // it has given up, a minute of its time per step.
  const ::testing::AssertionResult gaveUp = ovTestEventually(
      [&] { return download.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready; },
      "the download to give up", kOVTestWaitLimit,
      [&] { clock.advance(std::chrono::seconds(60)); });
  released->set_value();
  ASSERT_TRUE(gaveUp);
  EXPECT_FALSE(download.get());
  EXPECT_EQ(error.domain, kOVTransportErrorDomain);
  EXPECT_EQ(error.code, kOVTransportErrorTimedOut);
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
  EXPECT_EQ(error.code, kOVTransportErrorCancelled);
  EXPECT_THAT(filesIn(folder), ::testing::ElementsAre(*stored));
}

// The body is written on a thread of the download's own: a write that fails there must still
// end the download with the system's error and leave nothing, whether it fails mid-body or on
// the last part. The file size limit stands for a full disk: both fail the write alike. The
// Error line that says the download failed says why.
TEST_F(OVDownloadManagerTest, ABodyThatCannotBeStoredGivesTheSystemsErrorAndLeavesNoFile) {
  const std::string body(900 * 1024, 'S');
  server.route("/body", [&](const LocalServer::Request&) { return ok(body); });
  OVDownloadManager manager(options());
  for (rlim_t room : {rlim_t{100 * 1024}, rlim_t{body.size() - 1}}) {
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    struct rlimit limited = previous;
    limited.rlim_cur = room;
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    OVError error;
    const bool stored = manager.downloadFileAtUrl(server.url("/body"), folder, &error).has_value();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(stored) << room;
    EXPECT_EQ(error.domain, kOVPOSIXErrorDomain) << room;
    EXPECT_EQ(error.code, EFBIG) << room;
    EXPECT_THAT(error.description, ::testing::StartsWith("Cannot store the download")) << room;
    EXPECT_TRUE(console.contains("Error: Failed to dowload from URL '" + server.url("/body") +
                                 "': Cannot store the download: File too large"))
        << room;
    EXPECT_THAT(filesIn(folder), ::testing::IsEmpty()) << room;
  }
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
  // Downloads on one thread keep their connection for the next.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].remotePort, server.requests()[1].remotePort);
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

TEST_F(OVDownloadManagerTest, AManagerMadeFromTheSettingsTakesTheirCABundleAndLimits) {
  server.route("/settings.ovp", [](const LocalServer::Request&) { return ok("made"); });
  home.settings().caBundle = pki().serverCA();
  home.settings().downloadIdleTimeout = std::chrono::seconds(7);
  home.settings().downloadMaxBytes = 4;
  const OVDownloadManager::Options options =
      OVDownloadManager::Options::fromSettings(home.settings(), [] { return "Agent/7"; });
  EXPECT_EQ(options.caBundle, pki().serverCA());
  EXPECT_EQ(options.idleTimeout, std::chrono::seconds(7));
  EXPECT_EQ(options.maxBytes, 4u);
  EXPECT_EQ(options.userAgent(), "Agent/7");
  EXPECT_TRUE(OVDownloadManager(options).downloadFileAtUrl(server.url("/settings.ovp"), folder));

  // A second manager takes its own settings; nothing is kept from the first.
  home.settings().caBundle = pki().rogueCA();
  OVError error;
  EXPECT_FALSE(OVDownloadManager(OVDownloadManager::Options::fromSettings(home.settings(), [] {
                 return "Agent/7";
               })).downloadFileAtUrl(server.url("/settings.ovp"), folder, &error));
  EXPECT_EQ(error.code, kOVTransportErrorServerCertificate);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "Agent/7");
}

TEST_F(OVDownloadManagerTest, LogsURLsWithoutTheirQuery) {
  server.route("/signed", [](const LocalServer::Request&) {
    return LocalServer::Response{
        302, "text/plain", "", {{"Location", "/package.ovp?Signature=redirect-token#part"}}};
  });
  server.route("/package.ovp", [](const LocalServer::Request&) { return ok("package"); });
  server.route("/missing", [](const LocalServer::Request&) {
    return LocalServer::Response{404, "text/plain", "", {}};
  });
  OVDownloadManager manager(options());
  ASSERT_TRUE(manager.downloadFileAtUrl(server.url("/signed?token=first-token"), folder));
  EXPECT_FALSE(
      manager.downloadFileAtUrl("https://user:password@127.0.0.1:1/x?token=third-token", folder));
  for (const char* secret : {"first-token", "redirect-token", "third-token", "password"}) {
    EXPECT_FALSE(console.contains(secret)) << secret;
  }
  EXPECT_TRUE(console.contains("Detail: Starting download OVP package from URL: '" +
                               server.url("/signed") + "'"));
  EXPECT_TRUE(console.contains("Info: Redirecting to '" + server.url("/package.ovp") +
                               "' with response URL '" + server.url("/signed") + "'"));
  EXPECT_TRUE(console.contains("Error: Failed to dowload from URL 'https://127.0.0.1:1/x'"));
}

TEST_F(OVDownloadManagerTest, FailsClosedWhenTheTLSPolicyCannotBeApplied) {
  server.route("/app.ovp", [](const LocalServer::Request&) { return ok("app"); });
  OVDownloadManager::Options options = this->options();
  // libcurl refuses a path this long; the download must not go on without the CA bundle.
  options.caBundle = std::string(9 * 1024 * 1024, 'a');
  OVDownloadManager manager(options);
  OVError error;
  EXPECT_FALSE(manager.downloadFileAtUrl(server.url("/app.ovp"), folder, &error));
  EXPECT_EQ(error.domain, kOVTransportErrorDomain);
  EXPECT_EQ(error.code, kOVTransportErrorSetupFailed);
  EXPECT_THAT(server.requests(), ::testing::IsEmpty());
}

// A stop is heard between one piece of the body and the next: the download ends without waiting
// for the rest, whether the stop comes before the writer has a whole block or in the middle of a
// later one. The server holds the rest back until the download has ended (or long enough for a
// download that waits for it to fail here rather than hang).
TEST_F(OVDownloadManagerTest, AStopEndsTheDownloadAtTheNextPieceOfTheBody) {
  constexpr size_t kPiece = 16 * 1024;
  for (size_t before : {kPiece, 19 * kPiece}) {
    std::stop_source stopper;
    auto ended = std::make_shared<std::promise<void>>();
    auto restSent = std::make_shared<std::atomic<bool>>(false);
    server.route("/stopped", [=](const LocalServer::Request&) {
      LocalServer::Response response = ok("");
      auto sent = std::make_shared<size_t>(0);
      std::shared_future<void> downloadEnded = ended->get_future().share();
      response.bodyStream = [=]() mutable -> std::optional<std::string> {
        if (*sent == before) stopper.request_stop();
        if (*sent == before + kPiece) {
          downloadEnded.wait_for(kOVTestWaitLimit);
          *restSent = true;
        }
        if (*sent == before + 20 * kPiece) return std::nullopt;
        *sent += kPiece;
        return std::string(kPiece, 'p');
      };
      return response;
    });
    OVDownloadManager manager(options());
    OVError error;
    const bool stored =
        manager.downloadFileAtUrl(server.url("/stopped"), folder, &error, {}, stopper.get_token())
            .has_value();
    EXPECT_FALSE(*restSent) << "the rest of the body was waited for; stopped after " << before;
    ended->set_value();
    EXPECT_FALSE(stored) << before;
    EXPECT_EQ(error.code, kOVTransportErrorCancelled) << before;
    EXPECT_THAT(filesIn(folder), ::testing::IsEmpty()) << before;
  }
}
