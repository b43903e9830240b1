/*
 * Plays a management service for tests by putting scripted answers behind fixed paths of a
 * mutual-TLS server, with further servers beside it for packages and a store page. Each protocol
 * handler records the request, then sends the oldest scripted answer or, when the queue is empty,
 * a default one. Check-ins and script-results uploads also pass through an observer between those
 * two steps. Handlers run on server threads while tests call the public methods, so one mutex
 * guards the queues, records, observers and default settings.
 */
#include "testsupport/ManagementServer.h"

#include <exception>
#include <span>

#include "foundation/base/OVProtocolNumbers.h"
#include "protocol/configurations/ConfigurationsRoot.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVTestHome.h"

namespace {

LocalServer::Options mutualTLS(const TestPKI& pki, const TestPKI::Credential& identity) {
  LocalServer::Options options;
  options.identity = identity;
  options.clientCA = pki.deviceCA();
  // Setting the CA alone would still let a client without a certificate connect; this flag makes
  // its handshake fail, so no such request reaches a handler.
  options.requireClientCertificate = true;
  return options;
}

}  // namespace

ManagementServer::Answer ManagementServer::Answer::message(const ovpb::Message& message) {
  return Answer{LocalServer::Response::protobuf(message)};
}

// The body spells the status out: 401 gives "status 401".
ManagementServer::Answer ManagementServer::Answer::httpStatus(int status) {
  return Answer{
      LocalServer::Response{status, "text/plain", "status " + std::to_string(status), {}}};
}

ManagementServer::Answer ManagementServer::Answer::body(std::string body, std::string contentType) {
  return Answer{LocalServer::Response{200, std::move(contentType), std::move(body), {}}};
}

ManagementServer::ManagementServer(const TestPKI& pki) : ManagementServer(pki, pki.server()) {}

ManagementServer::ManagementServer(const TestPKI& pki, const TestPKI::Credential& identity)
    : serverIdentity_(identity),
      server_(mutualTLS(pki, identity)),
      packages_(LocalServer::Options{identity, std::nullopt, false}) {
  // Routes are added here rather than earlier because the handlers use the mutex and queues, which
  // are constructed after `server_`, and that server is already listening by then. A request
  // arriving before its route exists gets a 404.
  server_.route(kCheckinPath,
                [this](const LocalServer::Request& request) { return answerCheckin(request); });
  server_.route(kScriptResultsPath, [this](const LocalServer::Request& request) {
    return answerScriptResults(request);
  });
  server_.route(kRetirePath,
                [this](const LocalServer::Request& request) { return answerRetire(request); });
}

std::string ManagementServer::retireURL() const { return server_.url(kRetirePath); }

void ManagementServer::enqueueRetire(Answer answer) {
  std::lock_guard lock(mutex_);
  scriptedRetires_.push_back(std::move(answer));
}

std::vector<LocalServer::Request> ManagementServer::retireRequests() const {
  std::lock_guard lock(mutex_);
  return retires_;
}

// There is no observer for retires, so one lock covers both recording and choosing the answer, and
// the two happen in the same order even for concurrent requests.
LocalServer::Response ManagementServer::answerRetire(const LocalServer::Request& request) {
  std::lock_guard lock(mutex_);
  retires_.push_back(request);
  if (scriptedRetires_.empty()) {
    return LocalServer::Response::protobuf(
        *MacOSRetireResponse::builder().setStatus(kOVResponseStatusSuccess).build());
  }
  // The response is moved out before the pop, which destroys the queue's front element.
  LocalServer::Response response = std::move(scriptedRetires_.front().response);
  scriptedRetires_.pop_front();
  return response;
}

std::string ManagementServer::checkinURL() const { return server_.url(kCheckinPath); }

std::string ManagementServer::scriptResultsURL() const { return server_.url(kScriptResultsPath); }

// The UUID doubles as the last part of the URL path, so publishing the same UUID again replaces
// the body served there. The key travels only in the descriptor, not with the served body.
CheckinAnswers::ScriptDescriptor ManagementServer::publishScript(
    const std::string& scriptUUID, const OVTestScriptPayload& payload) {
  return {scriptUUID, publishScriptBody(scriptUUID, payload.body), payload.keyBase64};
}

std::shared_ptr<const MacOSCheckinResponse> ManagementServer::scriptPolicyAnswer(
    const TestPKI& pki, const std::string& checkinHash, const std::string& configUUID,
    const std::vector<ScriptSource>& scripts, const std::string& name) {
  std::vector<CheckinAnswers::ScriptDescriptor> published;
  // Every payload is published before the answer is built, since its descriptor needs the URL and
  // a client may fetch the script as soon as it has the answer.
  for (const ScriptSource& script : scripts) {
    published.push_back(publishScript(
        script.uuid, ovTestScriptPayload(script.source, script.runAsRoot, pki.scriptSigner())));
  }
  return MacOSCheckinResponse::builder()
      .setStatus(kOVResponseStatusSuccess)
      .setCheckinHash(checkinHash)
      .setScriptManagementConfiguration(CheckinAnswers::scriptManagement(
          "script-policy", ovTestReadFile(pki.scriptSigningCA().certificate)))
      .addAgentScriptConfiguration(CheckinAnswers::agentScripts(configUUID, published, name))
      .build();
}

// The route keeps its own copy of the response and repeats it for any number of fetches, unlike
// the queued answers, which are used once.
std::string ManagementServer::publishScriptBody(const std::string& name, std::string body,
                                                int status) {
  LocalServer::Response response{status, "text/plain", std::move(body), {}};
  server_.route(kScriptPath + name, [response](const LocalServer::Request&) { return response; });
  return scriptURL(name);
}

// Builds the address without checking that anything is published there; an unpublished name
// answers 404.
std::string ManagementServer::scriptURL(const std::string& name) const {
  return server_.url(kScriptPath + name);
}

void ManagementServer::enqueueScriptResults(Answer answer) {
  std::lock_guard lock(mutex_);
  scriptedResults_.push_back(std::move(answer));
}

// Both values change under one lock, so an upload never gets the status of one call with the
// message of another.
void ManagementServer::setScriptResultStatus(int32_t status, std::string errorMessage) {
  std::lock_guard lock(mutex_);
  scriptResultStatus_ = status;
  scriptResultError_ = std::move(errorMessage);
}

std::shared_ptr<const AgentScriptsExecutionResultResponse> ManagementServer::scriptResultsAnswer(
    const AgentScriptsExecutionResult& upload, int32_t status, const std::string& errorMessage) {
  AgentScriptsExecutionResultResponse_Builder answer =
      AgentScriptsExecutionResultResponse::builder();
  // Results are echoed in upload order with their script and configuration UUIDs, which lets the
  // client match each verdict to what it sent. An upload of two results with status 2 gives two
  // items, each with status 2 and the message; an empty upload gives an empty answer.
  for (const auto& result : upload.scriptResult()) {
    AgentScriptsExecutionResultResponse_AgentScriptExecutionResult_Builder item =
        AgentScriptsExecutionResultResponse_AgentScriptExecutionResult::builder();
    item.setScriptUuid(result->scriptUuid()).setConfigUuid(result->configUuid()).setStatus(status);
    if (status != kOVResponseStatusSuccess) item.setErrorMessage(errorMessage);
    answer.addScriptResult(item.build());
  }
  return answer.build();
}

std::vector<ManagementServer::ScriptResultsExchange> ManagementServer::scriptResultsExchanges()
    const {
  std::lock_guard lock(mutex_);
  return resultExchanges_;
}

std::string ManagementServer::publishPackage(const std::string& name, std::string bytes) {
  // LocalServer copies a route's handler for each request while holding its lock. Sharing the
  // bytes makes that copy cheap; the package itself is copied only when the handler builds its
  // response, outside the lock.
  auto body = std::make_shared<const std::string>(std::move(bytes));
  packages_.route(kPackagePath + name, [body](const LocalServer::Request&) {
    return LocalServer::Response{200, "application/zip", *body, {}};
  });
  return packageURL(name);
}

std::string ManagementServer::publishPackageFile(const std::string& name,
                                                 const std::filesystem::path& file) {
  // Created on first use and kept for later files. `mutex_` does not cover this pointer, so calls
  // must not run concurrently.
  if (!packageFiles_) packageFiles_ = std::make_unique<PackageFileServer>(serverIdentity_);
  return packageFiles_->publish(kPackagePath + name, file);
}

// Points at the in-memory package server only; a file published with publishPackageFile() has to
// be reached through the URL that call returned.
std::string ManagementServer::packageURL(const std::string& name) const {
  return packages_.url(kPackagePath + name);
}

std::string ManagementServer::serveAppStorePage(const std::filesystem::path& clientCA,
                                                std::string html) {
  // A second call replaces the server: earlier URLs stop working, its recorded requests are lost
  // and pointers from appStoreServer() become invalid.
  appStore_ = std::make_unique<LocalServer>(LocalServer::Options{serverIdentity_, clientCA, true});
  appStore_->route(kAppStorePath, [html = std::move(html)](const LocalServer::Request&) {
    return LocalServer::Response{200, "text/html; charset=utf-8", html, {}};
  });
  return appStore_->url(kAppStorePath);
}

void ManagementServer::enqueueCheckin(Answer answer) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(answer));
}

// Counts check-in answers only. An answer leaves the count when a handler takes it, slightly
// before the client receives it.
size_t ManagementServer::scriptedAnswersLeft() const {
  std::lock_guard lock(mutex_);
  return scripted_.size();
}

// Affects idle answers only. The hash given to scriptPolicyAnswer() is not stored here, so a test
// that wants later idle answers to repeat it must set it too.
void ManagementServer::setCheckinHash(std::string hash) {
  std::lock_guard lock(mutex_);
  checkinHash_ = std::move(hash);
}

std::string ManagementServer::checkinHash() const {
  std::lock_guard lock(mutex_);
  return checkinHash_;
}

// A handler copies the observer before calling it, so the previous one may still be running, or
// about to run, after this returns. What it captures must live long enough for that; the same
// holds for the check-in observer.
void ManagementServer::setScriptResultsObserver(
    std::function<void(const ScriptResultsExchange&)> observer) {
  std::lock_guard lock(mutex_);
  resultsObserver_ = std::move(observer);
}

void ManagementServer::setCheckinObserver(std::function<void(const CheckinExchange&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<ManagementServer::CheckinExchange> ManagementServer::checkinExchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

LocalServer::Response ManagementServer::answerCheckin(const LocalServer::Request& request) {
  // The time is taken before decoding, so neither parsing nor a slow observer shifts it.
  CheckinExchange exchange{request, nullptr, std::chrono::steady_clock::now()};
  try {
    exchange.request = request.message<MacOSCheckinRequest>(MacosRoot::extensionRegistry());
  } catch (const std::exception&) {
    // Recorded without a message: the test sees that the body did not decode.
  }
  std::function<void(const CheckinExchange&)> observer;
  {
    std::lock_guard lock(mutex_);
    exchanges_.push_back(exchange);
    observer = observer_;
  }
  // Called without the lock because the mutex is not recursive and an observer may well call
  // enqueueCheckin() or checkinExchanges().
  if (observer) observer(exchange);
  std::lock_guard lock(mutex_);
  // The queue is examined only after the observer returns, so an answer it scripts can serve this
  // very request. As the lock was released in between, two simultaneous check-ins may take their
  // answers in another order than they were recorded.
  if (scripted_.empty())
    return LocalServer::Response::protobuf(*CheckinAnswers::idle(checkinHash_));
  LocalServer::Response response = std::move(scripted_.front().response);
  scripted_.pop_front();
  return response;
}

// Follows the same steps as answerCheckin(), with its own record, observer and queue.
LocalServer::Response ManagementServer::answerScriptResults(const LocalServer::Request& request) {
  ScriptResultsExchange exchange{request, nullptr};
  try {
    exchange.request =
        request.message<AgentScriptsExecutionResult>(ConfigurationsRoot::extensionRegistry());
  } catch (const std::exception&) {
    // Recorded without a message: the test sees that the body did not decode.
  }
  std::function<void(const ScriptResultsExchange&)> observer;
  {
    std::lock_guard lock(mutex_);
    resultExchanges_.push_back(exchange);
    observer = resultsObserver_;
  }
  if (observer) observer(exchange);
  std::lock_guard lock(mutex_);
  if (scriptedResults_.empty()) {
    // The default answer echoes the upload's results, so a body that did not decode leaves nothing
    // to build it from and gets a 400. A scripted answer is sent even then.
    if (!exchange.request) return Answer::httpStatus(400).response;
    return LocalServer::Response::protobuf(
        *scriptResultsAnswer(*exchange.request, scriptResultStatus_, scriptResultError_));
  }
  LocalServer::Response response = std::move(scriptedResults_.front().response);
  scriptedResults_.pop_front();
  return response;
}
