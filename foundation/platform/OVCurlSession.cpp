#include "foundation/platform/OVCurlSession.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "foundation/platform/OVCurl.h"
#include "foundation/platform/OVProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlListPtr = std::unique_ptr<curl_slist, CurlListDeleter>;

// The worker must outlive any caller's mistake: an exception escaping a completion or posted
// work is dropped here. Callers that want it reported wrap their work (the HTTPS session logs).
void runGuarded(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
  }
}

OVError transportError(long code, std::string description) {
  OVError error;
  ovu_setTransportError(&error, code, std::move(description));
  return error;
}

OVError cancellationError() { return transportError(kOVTransportErrorCancelled, "cancelled"); }

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// One exchange in flight; lives on the worker only.
struct OVCurlTransfer {
  OVCurlSessionState* session = nullptr;
  OVCurlSession::Completion completion;
  OVURLRequest request;
  OVCurlEasy easy;
  CurlListPtr headerList;
  std::optional<OVTLSClientIdentity> identity;  // kept for the handle's blobs
  X509_STORE* trustStore = nullptr;             // the TLS policy's, given to each TLS context
  std::string origin;                           // of the request, for redirects
  std::vector<uint8_t> data;
  OVHTTPURLResponse response;
  long currentStatus = 0;
  uint64_t maximumAnswerBytes = 0;
  std::chrono::milliseconds idleLimit{0};
  Clock::time_point lastActivity;
  curl_off_t lastReceived = -1;
  curl_off_t lastSent = -1;
  std::optional<OVError> refusal;  // why a callback ended the transfer
  char errorText[CURL_ERROR_SIZE] = {};
};

// Everything the worker thread shares with the session object and the cancellers. The thread
// holds it too, so the session may end on its own worker.
struct OVCurlSessionState {
  OVCurlSession::Configuration configuration;

  std::mutex mutex;  // guards the fields up to `worker`, which is atomic instead
  std::deque<std::function<void()>> commands;
  bool invalidated = false;
  bool stopping = false;
  bool exited = false;
  bool started = false;
  std::optional<OVTLSClientIdentity> identity;
  std::function<void()> challengeObserver;
  // Why libcurl could not be set up: the worker then runs without a multi handle, waiting on
  // `wakeUp`, and completes every exchange with this error.
  std::optional<OVError> setUpFailure;
  std::condition_variable wakeUp;

  // Read without the mutex: completions run on the worker under it and ask whether they are
  // on the worker, so taking it there would deadlock.
  std::atomic<std::thread::id> worker;

  // The worker's own. Each identity (the certificate's PEM; "" for none) has its own share, so
  // that cookies set under one are never sent under another.
  CURLM* multi = nullptr;
  std::map<std::string, OVCurlSharePtr> shares;
  std::map<uint64_t, std::unique_ptr<OVCurlTransfer>> transfers;

  ~OVCurlSessionState() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Queues `command` for the worker; dropped once the worker has ended.
  void post(std::function<void()> command) {
    std::lock_guard lock(mutex);
    if (exited) return;
    commands.push_back(std::move(command));
    wakeWorker();
  }

  void stop() {
    std::lock_guard lock(mutex);
    stopping = true;
    if (!exited) wakeWorker();
  }

  // Under the mutex.
  void wakeWorker() {
    if (multi != nullptr) {
      curl_multi_wakeup(multi);
    } else {
      wakeUp.notify_one();
    }
  }

  CURLSH* shareFor(const std::optional<OVTLSClientIdentity>& clientIdentity);
  void start(uint64_t identifier, OVURLRequest request, OVCurlSession::Completion completion);
  // The steps of start(). Why the transfer cannot be sent, or nothing once it has its easy
  // handle under the TLS policy.
  std::optional<OVError> prepareHandle(OVCurlTransfer& transfer);
  // The URL, redirects, cookies, shares, the connect time-out and the progress watch.
  void setTransferOptions(CURL* easy, OVCurlTransfer& transfer, CURLSH* share);
  // The check of the server's chain and the client identity, if any.
  void setTLSCallbacks(CURL* easy, OVCurlTransfer& transfer);
  static void setHeaders(CURL* easy, OVCurlTransfer& transfer);
  static void setMethodAndBody(CURL* easy, const OVURLRequest& sent);
  static void setAnswerCallbacks(CURL* easy, OVCurlTransfer& transfer, uint64_t identifier);
  void finish(uint64_t identifier, CURLcode result);
  void fail(uint64_t identifier, OVError error);
  void cancel(uint64_t identifier);
  void cancelAll();
  void expireIdleTransfers();
  long pollTimeoutMs() const;
  void complete(std::unique_ptr<OVCurlTransfer> transfer, OVHTTPTaskResult result);
  void run();
  // The worker of a session whose libcurl could not be set up: no transfer ever runs.
  void runCommandsOnly();
};

namespace {

void noteActivity(OVCurlTransfer& transfer) { transfer.lastActivity = Clock::now(); }

size_t collectBody(char* bytes, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<OVCurlTransfer*>(context);
  const size_t length = size * count;
  noteActivity(*transfer);
  if (transfer->maximumAnswerBytes > 0 &&
      transfer->data.size() + length > transfer->maximumAnswerBytes) {
    transfer->refusal = transportError(
        kOVTransportErrorTooLarge,
        "The answer is larger than " + std::to_string(transfer->maximumAnswerBytes) + " bytes");
    return 0;
  }
  transfer->data.insert(transfer->data.end(), bytes, bytes + length);
  return length;
}

// Refuses a redirect that leaves the origin of the request: the next hop would get the body
// and the client certificate.
bool redirectStaysHome(OVCurlTransfer& transfer, const std::string& location) {
  char* current = nullptr;
  curl_easy_getinfo(transfer.easy.get(), CURLINFO_EFFECTIVE_URL, &current);
  const std::string target =
      ovu_originOf(current != nullptr ? current : transfer.request.url, location);
  if (!target.empty() && target == transfer.origin) return true;
  transfer.refusal = transportError(
      kOVTransportErrorRedirectRefused,
      "Refused a redirect from " + transfer.origin + " to " + (target.empty() ? "?" : target));
  return false;
}

// Keeps the headers of the last response only: a redirect or an interim answer starts over.
size_t collectHeader(char* bytes, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<OVCurlTransfer*>(context);
  const size_t length = size * count;
  noteActivity(*transfer);
  std::string line(bytes, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->response.headers.clear();
    const size_t space = line.find(' ');
    transfer->currentStatus = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
  } else if (size_t colon = line.find(':'); colon != std::string::npos && colon > 0) {
    std::string name = line.substr(0, colon);
    std::string value = ovu_trimHeaderBlanks(line.substr(colon + 1));
    if (isRedirect(transfer->currentStatus) && ovu_sameHeaderName(name, "Location") &&
        !redirectStaysHome(*transfer, value)) {
      return 0;
    }
    transfer->response.headers.emplace_back(std::move(name), std::move(value));
  }
  return length;
}

// Counts upload progress (and anything else that moved) as activity.
int watchProgress(void* context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* transfer = static_cast<OVCurlTransfer*>(context);
  if (received != transfer->lastReceived || sent != transfer->lastSent) {
    transfer->lastReceived = received;
    transfer->lastSent = sent;
    noteActivity(*transfer);
  }
  return 0;
}

int observeCertificateRequest(SSL*, void* context) {
  auto* state = static_cast<OVCurlSessionState*>(context);
  std::function<void()> observer;
  {
    std::lock_guard lock(state->mutex);
    observer = state->challengeObserver;
  }
  if (observer) runGuarded(observer);
  return 1;
}

// OpenSSL calls the certificate callback of a client only when the server asks for a
// certificate, which is what the challenge observer reports. An identity the caller holds
// decoded goes to the connection's context as it is.
CURLcode prepareTLSContext(CURL*, void* context, void* data) {
  auto* transfer = static_cast<OVCurlTransfer*>(data);
  auto* tls = static_cast<SSL_CTX*>(context);
  ovu_trustOnlyPolicyStore(tls, transfer->trustStore);
  SSL_CTX_set_cert_cb(tls, observeCertificateRequest, transfer->session);
  const std::optional<OVTLSClientIdentity>& identity = transfer->identity;
  if (identity && identity->isDecoded() &&
      (SSL_CTX_use_certificate(tls, identity->certificate.get()) != 1 ||
       SSL_CTX_use_PrivateKey(tls, identity->privateKey.get()) != 1)) {
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

curl_blob blobOf(const std::string& text) {
  return curl_blob{const_cast<char*>(text.data()), text.size(), CURL_BLOB_COPY};
}

}  // namespace

CURLSH* OVCurlSessionState::shareFor(const std::optional<OVTLSClientIdentity>& clientIdentity) {
  const std::string key = clientIdentity ? clientIdentity->certificatePEM : std::string();
  OVCurlSharePtr& share = shares[key];
  if (!share) {
    share.reset(curl_share_init());
    if (!share) return nullptr;
    // Used by the worker thread only, so the share needs no locking callbacks.
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Connections too: libcurl does not see an identity handed over decoded, so only keeping
    // each identity's connections apart stops one made under another identity (or none) from
    // being reused for it.
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  return share.get();
}

void OVCurlSessionState::start(uint64_t identifier, OVURLRequest request,
                               OVCurlSession::Completion completion) {
  auto transfer = std::make_unique<OVCurlTransfer>();
  transfer->session = this;
  transfer->completion = std::move(completion);
  transfer->request = std::move(request);
  std::optional<OVError> refusal;
  {
    // Decided under the mutex, completed outside it: the completion may call the session.
    std::lock_guard lock(mutex);
    if (invalidated) {
      refusal = cancellationError();
    } else if (setUpFailure) {
      refusal = setUpFailure;
    }
    transfer->identity = identity;
  }
  if (!refusal) refusal = prepareHandle(*transfer);
  if (!refusal) {
    CURL* easy = transfer->easy.get();
    setTransferOptions(easy, *transfer, shareFor(transfer->identity));
    setTLSCallbacks(easy, *transfer);
    setHeaders(easy, *transfer);
    setMethodAndBody(easy, transfer->request);
    setAnswerCallbacks(easy, *transfer, identifier);
    if (CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
      refusal.emplace();
      ovu_setCurlError(&*refusal, CURLE_FAILED_INIT, curl_multi_strerror(added));
    }
  }
  if (refusal) {
    complete(std::move(transfer), OVHTTPTaskResult{{}, std::nullopt, std::move(*refusal)});
    return;
  }
  transfers.emplace(identifier, std::move(transfer));
}

std::optional<OVError> OVCurlSessionState::prepareHandle(OVCurlTransfer& transfer) {
  if (std::optional<std::string> header = transfer.request.unsendableHeader()) {
    return transportError(kOVTransportErrorInvalidRequest,
                          "The header \"" + *header + "\" cannot be sent as it is");
  }
  transfer.easy = ovu_newCurlEasy();
  if (!transfer.easy || shareFor(transfer.identity) == nullptr) {
    OVError error;
    ovu_setCurlError(&error, CURLE_FAILED_INIT);
    return error;
  }
  if (CURLcode refused =
          ovu_applyTLSPolicy(transfer.easy.get(), configuration.caBundle, &transfer.trustStore);
      refused != CURLE_OK) {
    return transportError(
        kOVTransportErrorSetupFailed,
        std::string("The TLS policy cannot be applied: ") + curl_easy_strerror(refused));
  }
  return std::nullopt;
}

void OVCurlSessionState::setTransferOptions(CURL* easy, OVCurlTransfer& transfer, CURLSH* share) {
  const OVURLRequest& sent = transfer.request;
  transfer.origin = ovu_originOf(sent.url);
  transfer.maximumAnswerBytes = configuration.maximumAnswerBytes;
  transfer.idleLimit = sent.effectiveTimeout();
  transfer.lastActivity = Clock::now();

  curl_easy_setopt(easy, CURLOPT_URL, sent.url.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, configuration.maximumRedirects);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText);
  // The request's time-out limits connecting; after that, the worker ends a transfer on which
  // nothing moved for as long (see expireIdleTransfers), so a slow but live answer goes on.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.idleLimit.count()));
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, watchProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
}

void OVCurlSessionState::setTLSCallbacks(CURL* easy, OVCurlTransfer& transfer) {
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, prepareTLSContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer);
  // A key given as PEM is decoded by libcurl for each new connection; a decoded identity is
  // presented by prepareTLSContext.
  if (transfer.identity && !transfer.identity->isDecoded()) {
    curl_blob certificate = blobOf(transfer.identity->certificatePEM);
    curl_blob key = blobOf(transfer.identity->privateKeyPEM.str());
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &certificate);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

void OVCurlSessionState::setHeaders(CURL* easy, OVCurlTransfer& transfer) {
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : transfer.request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before the body.
  headers = curl_slist_append(headers, "Expect:");
  transfer.headerList.reset(headers);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
}

void OVCurlSessionState::setMethodAndBody(CURL* easy, const OVURLRequest& sent) {
  static const char kNoBody[] = "";
  const char* body =
      sent.body && !sent.body->empty() ? reinterpret_cast<const char*>(sent.body->data()) : kNoBody;
  const curl_off_t bodySize = sent.body ? static_cast<curl_off_t>(sent.body->size()) : 0;
  if (sent.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (sent.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, sent.method.c_str());
    if (sent.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
    }
  }
}

void OVCurlSessionState::setAnswerCallbacks(CURL* easy, OVCurlTransfer& transfer,
                                            uint64_t identifier) {
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(identifier));
}

void OVCurlSessionState::finish(uint64_t identifier, CURLcode result) {
  auto found = transfers.find(identifier);
  if (found == transfers.end()) return;
  std::unique_ptr<OVCurlTransfer> transfer = std::move(found->second);
  transfers.erase(found);
  CURL* easy = transfer->easy.get();
  curl_multi_remove_handle(multi, easy);

  OVHTTPTaskResult outcome;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0) {
    transfer->response.statusCode = status;
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    transfer->response.url = url != nullptr ? url : transfer->request.url;
    outcome.response = std::move(transfer->response);
  }
  if (result == CURLE_OK && !outcome.response) result = CURLE_GOT_NOTHING;
  if (result != CURLE_OK) {
    if (transfer->refusal) {
      outcome.error = std::move(transfer->refusal);
    } else {
      outcome.error.emplace();
      ovu_setCurlError(&*outcome.error, result, transfer->errorText);
    }
  }
  outcome.data = std::move(transfer->data);
  complete(std::move(transfer), std::move(outcome));
}

void OVCurlSessionState::fail(uint64_t identifier, OVError error) {
  auto found = transfers.find(identifier);
  if (found == transfers.end()) return;
  std::unique_ptr<OVCurlTransfer> transfer = std::move(found->second);
  transfers.erase(found);
  curl_multi_remove_handle(multi, transfer->easy.get());
  complete(std::move(transfer), OVHTTPTaskResult{{}, std::nullopt, std::move(error)});
}

void OVCurlSessionState::cancel(uint64_t identifier) { fail(identifier, cancellationError()); }

void OVCurlSessionState::cancelAll() {
  while (!transfers.empty()) cancel(transfers.begin()->first);
}

void OVCurlSessionState::expireIdleTransfers() {
  const Clock::time_point now = Clock::now();
  std::vector<uint64_t> idle;
  for (const auto& [identifier, transfer] : transfers) {
    if (now - transfer->lastActivity >= transfer->idleLimit) idle.push_back(identifier);
  }
  for (uint64_t identifier : idle) {
    fail(identifier, transportError(kOVTransportErrorTimedOut,
                                    "No data moved within the time-out of the request"));
  }
}

long OVCurlSessionState::pollTimeoutMs() const {
  if (transfers.empty()) return 10000;
  const Clock::time_point now = Clock::now();
  auto earliest = Clock::time_point::max();
  for (const auto& [identifier, transfer] : transfers) {
    earliest = std::min(earliest, transfer->lastActivity + transfer->idleLimit);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now).count();
  return std::clamp<long>(static_cast<long>(left) + 1, 0, 1000);
}

void OVCurlSessionState::complete(std::unique_ptr<OVCurlTransfer> transfer,
                                  OVHTTPTaskResult result) {
  // The easy handle goes before the callback, which may end the session.
  transfer->easy.reset();
  OVCurlSession::Completion completion = std::move(transfer->completion);
  transfer.reset();
  if (completion) runGuarded([&] { completion(std::move(result)); });
}

void OVCurlSessionState::run() {
  if (multi == nullptr) {
    runCommandsOnly();
    return;
  }
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(commands);
      if (batch.empty() && stopping && transfers.empty()) {
        exited = true;
        break;
      }
    }
    for (auto& command : batch) runGuarded(command);

    if (!transfers.empty()) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        void* identifier = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &identifier);
        finish(reinterpret_cast<uint64_t>(identifier), message->data.result);
      }
      expireIdleTransfers();
    }
    {
      // A wake-up that arrived while the commands ran was spent by an earlier poll: look at
      // the queue and the stop request again before sleeping.
      std::lock_guard lock(mutex);
      if (!commands.empty() || (stopping && transfers.empty())) continue;
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(pollTimeoutMs()), nullptr);
  }
  // Closes the kept connections on this thread, before the state may go elsewhere; the shares
  // are free once no handle uses them.
  curl_multi_cleanup(multi);
  multi = nullptr;
  shares.clear();
}

void OVCurlSessionState::runCommandsOnly() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::unique_lock lock(mutex);
      wakeUp.wait(lock, [this] { return !commands.empty() || stopping; });
      batch.swap(commands);
      if (batch.empty()) {
        exited = true;
        return;
      }
    }
    for (auto& command : batch) runGuarded(command);
  }
}

OVCurlSession::OVCurlSession(Configuration configuration)
    : state_(std::make_shared<OVCurlSessionState>()) {
  state_->configuration = std::move(configuration);
}

// Most launches of the agent find nothing to send; a session that never carries an exchange
// costs neither a thread nor libcurl's multi handle, nor libcurl's global set-up, which
// initialises OpenSSL and reads its configuration. When libcurl cannot be set up (or loaded,
// where it is bound on first use) the worker still runs, so that every exchange completes, on
// it, with the reason.
void OVCurlSession::startWorker() {
  std::call_once(workerStarted_, [this] {
    OVError failure;
    CURLM* multi = nullptr;
    if (ovu_curlReady(&failure)) {
      multi = curl_multi_init();
      // Its wake-up socket pair is made without close-on-exec.
      ovu_closeDescriptorsOnExec();
      if (multi == nullptr) {
        ovu_setTransportError(&failure, kOVTransportErrorSetupFailed,
                              "The HTTPS transport cannot be set up: no libcurl multi handle");
      }
    }
    std::lock_guard lock(state_->mutex);
    state_->multi = multi;
    if (multi == nullptr) state_->setUpFailure = std::move(failure);
    state_->started = true;
    worker_ = std::thread([state = state_] { state->run(); });
    state_->worker = worker_.get_id();
  });
}

OVCurlSession::~OVCurlSession() {
  if (!worker_.joinable()) return;
  invalidateAndCancel();
  state_->stop();
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

uint64_t OVCurlSession::start(OVURLRequest request, Completion completion) {
  startWorker();
  const uint64_t identifier = nextIdentifier_++;
  state_->post([state = state_.get(), identifier, request = std::move(request),
                completion = std::move(completion)]() mutable {
    state->start(identifier, std::move(request), std::move(completion));
  });
  return identifier;
}

std::function<void()> OVCurlSession::canceller(uint64_t identifier) const {
  return [weakState = std::weak_ptr<OVCurlSessionState>(state_), identifier] {
    if (std::shared_ptr<OVCurlSessionState> state = weakState.lock()) {
      state->post([state = state.get(), identifier] { state->cancel(identifier); });
    }
  };
}

void OVCurlSession::setClientIdentity(std::optional<OVTLSClientIdentity> identity) {
  std::lock_guard lock(state_->mutex);
  state_->identity = std::move(identity);
}

bool OVCurlSession::hasClientIdentity() const {
  std::lock_guard lock(state_->mutex);
  return state_->identity.has_value();
}

void OVCurlSession::setClientCertificateChallengeObserver(std::function<void()> observer) {
  std::lock_guard lock(state_->mutex);
  state_->challengeObserver = std::move(observer);
}

void OVCurlSession::invalidateAndCancel() {
  {
    std::lock_guard lock(state_->mutex);
    state_->invalidated = true;
    // Without a worker nothing was started, so nothing needs cancelling.
    if (!state_->started) return;
  }
  state_->post([state = state_.get()] { state->cancelAll(); });
}

void OVCurlSession::async(std::function<void()> work) {
  startWorker();
  state_->post(std::move(work));
}

bool OVCurlSession::isWorkerThread() const {
  return std::this_thread::get_id() == state_->worker.load();
}
