#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/macos/MacosRoot.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/LocalServer.h"
#include "testsupport/OVTestScriptPayload.h"
#include "testsupport/PackageFileServer.h"
#include "testsupport/TestPKI.h"

// The management server of the tests and the demo, on 127.0.0.1 with an ephemeral port. It
// speaks the real messages over mutual TLS: a client certificate issued by the test PKI's
// device CA is required. A test scripts its answers in order; it records every request it
// received, decoded, and counts TLS handshakes.
//
// End the clients before the server: ending it waits for the connections they keep open.
class ManagementServer {
 public:
  static constexpr const char* kCheckinPath = "/api/protocol/deskhand/v1/checkin";
  static constexpr const char* kScriptResultsPath = "/api/protocol/deskhand/v1/scriptresults";
  // Agent script payloads are fetched over the check-in session, so from this server.
  static constexpr const char* kScriptPath = "/scripts/";
  static constexpr const char* kRetirePath = "/api/protocol/deskhand/v1/retire";

  // One scripted answer to a check-in request.
  struct Answer {
    LocalServer::Response response;

    // The message as "application/x-protobuf" with status 200.
    static Answer message(const ovpb::Message& message);
    // An HTTP status with a short text body (401, 500, ...).
    static Answer httpStatus(int status);
    // `body` as it is, with `contentType`: bodies that do not decode, other content types.
    static Answer body(std::string body, std::string contentType = "application/x-protobuf");
  };

  // Packages are downloaded without a client certificate, so they come from a server of their
  // own beside the check-in server, with the same server certificate.
  static constexpr const char* kPackagePath = "/packages/";

  // A check-in request as received: the HTTP request and its body decoded, or null when the
  // body did not decode.
  struct CheckinExchange {
    LocalServer::Request http;
    std::shared_ptr<const MacOSCheckinRequest> request;
    // When the server had the whole request, before it answered.
    std::chrono::steady_clock::time_point received;
  };

  // A script-results upload as received, like a check-in request.
  struct ScriptResultsExchange {
    LocalServer::Request http;
    std::shared_ptr<const AgentScriptsExecutionResult> request;
  };

  explicit ManagementServer(const TestPKI& pki);
  // Both servers present `identity` instead of the PKI's server certificate: a rogue, expired
  // or misnamed one that every client must refuse.
  ManagementServer(const TestPKI& pki, const TestPKI::Credential& identity);
  ManagementServer(const ManagementServer&) = delete;
  ManagementServer& operator=(const ManagementServer&) = delete;

  // "https://127.0.0.1:<port>/api/protocol/deskhand/v1/checkin"
  std::string checkinURL() const;
  int port() const { return server_.port(); }
  // The server underneath, for routes of other exchanges.
  LocalServer& localServer() { return server_; }

  // Serves `bytes` at kPackagePath + `name` on the package server; gives its URL.
  std::string publishPackage(const std::string& name, std::string bytes);
  // Serves the content of `file` at kPackagePath + `name` from a file server of its own beside
  // the package server, with the same server certificate: the file is read from disk as it is
  // sent, with its length, in large writes, as a file server sends a large file. Gives its URL.
  std::string publishPackageFile(const std::string& name, const std::filesystem::path& file);
  // The URL `name` would have on the package server.
  std::string packageURL(const std::string& name) const;
  LocalServer& packageServer() { return packages_; }

  // "https://127.0.0.1:<port>/api/protocol/deskhand/v1/scriptresults"
  std::string scriptResultsURL() const;

  // Serves `payload`'s body at kScriptPath + `scriptUUID`; gives the script's descriptor (its
  // UUID, that URL and the payload key) for CheckinAnswers::agentScripts().
  CheckinAnswers::ScriptDescriptor publishScript(const std::string& scriptUUID,
                                                 const OVTestScriptPayload& payload);
  // A script of scriptPolicyAnswer(): its UUID, its text and whether the root runner runs it.
  struct ScriptSource {
    std::string uuid;
    std::string source;
    bool runAsRoot = false;
  };
  // A check-in answer (status 1, `checkinHash`) holding the script policy of `pki`'s script
  // signing CA and one agent-script configuration `configUUID` named `name`, whose scripts,
  // signed by `pki`'s script signer, this server serves.
  std::shared_ptr<const MacOSCheckinResponse> scriptPolicyAnswer(
      const TestPKI& pki, const std::string& checkinHash, const std::string& configUUID,
      const std::vector<ScriptSource>& scripts, const std::string& name = "Scripts");
  // Serves `body` with `status` at kScriptPath + `name`; gives its URL.
  std::string publishScriptBody(const std::string& name, std::string body, int status = 200);
  std::string scriptURL(const std::string& name) const;

  // Answers the next script-results upload that no earlier scripted answer is waiting for.
  void enqueueScriptResults(Answer answer);
  // What unscripted uploads get for every result they carry: `status` (1, accepted, unless
  // set), with `errorMessage` when it is not 1.
  void setScriptResultStatus(int32_t status, std::string errorMessage = "");
  // The answer to `upload` giving every result `status` (with `errorMessage` unless it is 1).
  static std::shared_ptr<const AgentScriptsExecutionResultResponse> scriptResultsAnswer(
      const AgentScriptsExecutionResult& upload, int32_t status,
      const std::string& errorMessage = "");
  std::vector<ScriptResultsExchange> scriptResultsExchanges() const;
  // Called with every script-results upload once it is recorded, before it is answered, on the
  // server's thread.
  void setScriptResultsObserver(std::function<void(const ScriptResultsExchange&)> observer);

  // Answers the next check-in request that no earlier scripted answer is waiting for.
  void enqueueCheckin(Answer answer);
  void enqueueCheckin(const ovpb::Message& message) { enqueueCheckin(Answer::message(message)); }
  // Scripted answers not sent yet.
  size_t scriptedAnswersLeft() const;

  // The hash of the idle answer given when nothing is scripted.
  void setCheckinHash(std::string hash);
  std::string checkinHash() const;

  // "https://127.0.0.1:<port>/api/protocol/deskhand/v1/retire"
  std::string retireURL() const;
  // Answers the next retire request; without a scripted answer a retire gets status 1.
  void enqueueRetire(Answer answer);
  // The retire requests received, in order.
  std::vector<LocalServer::Request> retireRequests() const;

  // The organisation's app store page: `html` at kAppStorePath on a server of its own, which
  // requires a client certificate issued by `clientCA`. Gives the page's URL; the server records
  // the requests (appStoreServer()).
  static constexpr const char* kAppStorePath = "/appstore";
  std::string serveAppStorePage(const std::filesystem::path& clientCA, std::string html);
  // Null until the page is served.
  LocalServer* appStoreServer() { return appStore_.get(); }

  std::vector<CheckinExchange> checkinExchanges() const;
  // Called with every check-in request once it is recorded, before it is answered, on the
  // server's thread.
  void setCheckinObserver(std::function<void(const CheckinExchange&)> observer);
  size_t handshakeCount() const { return server_.handshakeCount(); }

 private:
  LocalServer::Response answerCheckin(const LocalServer::Request& request);
  LocalServer::Response answerScriptResults(const LocalServer::Request& request);
  LocalServer::Response answerRetire(const LocalServer::Request& request);

  TestPKI::Credential serverIdentity_;
  LocalServer server_;
  LocalServer packages_;
  std::unique_ptr<PackageFileServer> packageFiles_;  // made by the first publishPackageFile()
  std::unique_ptr<LocalServer> appStore_;
  mutable std::mutex mutex_;
  std::deque<Answer> scripted_;
  std::string checkinHash_ = "server-hash";
  std::vector<CheckinExchange> exchanges_;
  std::deque<Answer> scriptedResults_;
  int32_t scriptResultStatus_ = 1;
  std::string scriptResultError_;
  std::vector<ScriptResultsExchange> resultExchanges_;
  std::deque<Answer> scriptedRetires_;
  std::vector<LocalServer::Request> retires_;
  std::function<void(const CheckinExchange&)> observer_;
  std::function<void(const ScriptResultsExchange&)> resultsObserver_;
};
