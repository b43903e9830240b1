#include "foundation/net/OVHTTPSession.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <deque>
#include <exception>
#include <map>
#include <mutex>

#include "foundation/platform/OVConsole.h"
#include "foundation/platform/OVCurl.h"

static_assert(kOVTransportErrorTimedOut == CURLE_OPERATION_TIMEDOUT);
static_assert(kOVTransportErrorUnsupportedScheme == CURLE_UNSUPPORTED_PROTOCOL);
static_assert(kOVTransportErrorServerCertificate == CURLE_PEER_FAILED_VERIFICATION);
static_assert(kOVTransportErrorNoResponse == CURLE_GOT_NOTHING);

namespace {

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct BIODeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using CurlListPtr = std::unique_ptr<curl_slist, CurlListDeleter>;

// The multi handle needs libcurl's process-wide set-up before the first easy handle does.
void initializeCurlOnce() {
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialized;
}

// Runs callers' code on the worker; an exception must not end the thread.
void runGuarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& exception) {
    ovu_consoleLog(std::string("ERROR: uncaught exception on the HTTPS delegate queue: ") +
                   exception.what());
  } catch (...) {
    ovu_consoleLog("ERROR: uncaught exception on the HTTPS delegate queue");
  }
}

OVError cancellationError() {
  OVError error;
  error.domain = kOVTransportErrorDomain;
  error.code = kOVTransportErrorCancelled;
  error.description = "cancelled";
  return error;
}

std::string pemOf(int (*write)(BIO*, void*), void* object) {
  std::unique_ptr<BIO, BIODeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), object) != 1) return {};
  char* bytes = nullptr;
  long length = BIO_get_mem_data(bio.get(), &bytes);
  return length > 0 ? std::string(bytes, static_cast<size_t>(length)) : std::string();
}

}  // namespace

std::optional<OVTLSClientIdentity> OVTLSClientIdentity::fromOpenSSL(X509* certificate,
                                                                    EVP_PKEY* privateKey) {
  if (certificate == nullptr || privateKey == nullptr) return std::nullopt;
  OVTLSClientIdentity identity;
  identity.certificatePEM = pemOf(
      [](BIO* bio, void* object) { return PEM_write_bio_X509(bio, static_cast<X509*>(object)); },
      certificate);
  identity.privateKeyPEM = pemOf(
      [](BIO* bio, void* object) {
        return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(object), nullptr, nullptr, 0,
                                        nullptr, nullptr);
      },
      privateKey);
  if (identity.certificatePEM.empty() || identity.privateKeyPEM.empty()) return std::nullopt;
  return identity;
}

// One exchange in flight; lives on the worker only.
struct OVHTTPTransfer {
  std::shared_ptr<OVHTTPTask> task;
  OVHTTPSession::Completion completion;
  OVCurlEasy easy;
  CurlListPtr headerList;
  std::vector<uint8_t> data;
  OVHTTPURLResponse response;
  char errorText[CURL_ERROR_SIZE] = {};
};

// Everything the worker thread shares with the session object and its tasks. The thread holds
// it too, so the session may end on its own delegate queue.
struct OVHTTPSessionState {
  OVHTTPSession::Configuration configuration;

  std::mutex mutex;  // guards the fields up to `worker`
  std::deque<std::function<void()>> commands;
  bool invalidated = false;
  bool stopping = false;
  bool exited = false;
  std::optional<OVTLSClientIdentity> identity;
  std::function<void()> challengeObserver;

  std::thread::id worker;

  // The worker's own.
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::map<uint64_t, std::unique_ptr<OVHTTPTransfer>> transfers;

  ~OVHTTPSessionState() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // Queues `command` for the worker; dropped once the worker has ended.
  void post(std::function<void()> command) {
    std::lock_guard lock(mutex);
    if (exited) return;
    commands.push_back(std::move(command));
    curl_multi_wakeup(multi);
  }

  void stop() {
    std::lock_guard lock(mutex);
    stopping = true;
    if (!exited) curl_multi_wakeup(multi);
  }

  void start(uint64_t identifier, std::shared_ptr<OVHTTPTask> task,
             OVHTTPSession::Completion completion);
  void finish(uint64_t identifier, CURLcode result);
  void cancel(uint64_t identifier);
  void cancelAll();
  void complete(std::unique_ptr<OVHTTPTransfer> transfer, OVHTTPTaskResult result);
  void run();
};

namespace {

size_t collectBody(char* bytes, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<OVHTTPTransfer*>(context);
  transfer->data.insert(transfer->data.end(), bytes, bytes + size * count);
  return size * count;
}

// Keeps the headers of the last response only: a redirect or an interim answer starts over.
size_t collectHeader(char* bytes, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<OVHTTPTransfer*>(context);
  std::string line(bytes, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->response.headers.clear();
  } else if (size_t colon = line.find(':'); colon != std::string::npos && colon > 0) {
    size_t valueStart = line.find_first_not_of(" \t", colon + 1);
    transfer->response.headers.emplace_back(
        line.substr(0, colon), valueStart == std::string::npos ? "" : line.substr(valueStart));
  }
  return size * count;
}

int observeCertificateRequest(SSL*, void* context) {
  auto* state = static_cast<OVHTTPSessionState*>(context);
  std::function<void()> observer;
  {
    std::lock_guard lock(state->mutex);
    observer = state->challengeObserver;
  }
  if (observer) runGuarded(observer);
  return 1;
}

// OpenSSL calls the certificate callback of a client only when the server asks for a
// certificate, which is what the challenge observer reports.
CURLcode prepareTLSContext(CURL*, void* context, void* state) {
  SSL_CTX_set_cert_cb(static_cast<SSL_CTX*>(context), observeCertificateRequest, state);
  return CURLE_OK;
}

curl_blob blobOf(const std::string& text) {
  return curl_blob{const_cast<char*>(text.data()), text.size(), CURL_BLOB_COPY};
}

}  // namespace

void OVHTTPSessionState::start(uint64_t identifier, std::shared_ptr<OVHTTPTask> task,
                               OVHTTPSession::Completion completion) {
  auto transfer = std::make_unique<OVHTTPTransfer>();
  transfer->task = std::move(task);
  transfer->completion = std::move(completion);
  std::optional<OVTLSClientIdentity> clientIdentity;
  {
    std::lock_guard lock(mutex);
    if (invalidated) {
      complete(std::move(transfer), OVHTTPTaskResult{{}, std::nullopt, cancellationError()});
      return;
    }
    clientIdentity = identity;
  }
  transfer->easy = ovu_newCurlEasy();
  CURL* easy = transfer->easy.get();
  const OVURLRequest& request = transfer->task->originalRequest();
  if (easy == nullptr) {
    OVError error;
    ovu_setCurlError(&error, CURLE_FAILED_INIT);
    complete(std::move(transfer), OVHTTPTaskResult{{}, std::nullopt, error});
    return;
  }

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, configuration.maximumRedirects);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorText);
  if (request.timeoutInterval > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutInterval * 1000));
  }

  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!configuration.caBundle.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, configuration.caBundle.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, prepareTLSContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  // libcurl counts the identity among what a reused connection must match, so a connection
  // made with another identity (or none) is never reused for this one.
  if (clientIdentity) {
    curl_blob certificate = blobOf(clientIdentity->certificatePEM);
    curl_blob key = blobOf(clientIdentity->privateKeyPEM);
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &certificate);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before the body.
  headers = curl_slist_append(headers, "Expect:");
  transfer->headerList.reset(headers);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  static const char kNoBody[] = "";
  const char* body = request.body && !request.body->empty()
                         ? reinterpret_cast<const char*>(request.body->data())
                         : kNoBody;
  const curl_off_t bodySize = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
    }
  }

  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(identifier));

  if (CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
    OVError error;
    ovu_setCurlError(&error, CURLE_FAILED_INIT, curl_multi_strerror(added));
    complete(std::move(transfer), OVHTTPTaskResult{{}, std::nullopt, error});
    return;
  }
  transfers.emplace(identifier, std::move(transfer));
}

void OVHTTPSessionState::finish(uint64_t identifier, CURLcode result) {
  auto found = transfers.find(identifier);
  if (found == transfers.end()) return;
  std::unique_ptr<OVHTTPTransfer> transfer = std::move(found->second);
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
    transfer->response.url = url != nullptr ? url : transfer->task->originalRequest().url;
    outcome.response = std::move(transfer->response);
  }
  if (result == CURLE_OK && !outcome.response) result = CURLE_GOT_NOTHING;
  if (result != CURLE_OK) {
    outcome.error.emplace();
    ovu_setCurlError(&*outcome.error, result, transfer->errorText);
  }
  outcome.data = std::move(transfer->data);
  complete(std::move(transfer), std::move(outcome));
}

void OVHTTPSessionState::cancel(uint64_t identifier) {
  auto found = transfers.find(identifier);
  if (found == transfers.end()) return;
  std::unique_ptr<OVHTTPTransfer> transfer = std::move(found->second);
  transfers.erase(found);
  curl_multi_remove_handle(multi, transfer->easy.get());
  complete(std::move(transfer), OVHTTPTaskResult{{}, std::nullopt, cancellationError()});
}

void OVHTTPSessionState::cancelAll() {
  while (!transfers.empty()) cancel(transfers.begin()->first);
}

void OVHTTPSessionState::complete(std::unique_ptr<OVHTTPTransfer> transfer,
                                  OVHTTPTaskResult result) {
  // The easy handle goes before the callback, which may end the session.
  transfer->easy.reset();
  OVHTTPSession::Completion completion = std::move(transfer->completion);
  transfer.reset();
  if (completion) runGuarded([&] { completion(std::move(result)); });
}

void OVHTTPSessionState::run() {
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
    }
    {
      std::lock_guard lock(mutex);
      if (!commands.empty()) continue;
    }
    curl_multi_poll(multi, nullptr, 0, transfers.empty() ? 10000 : 1000, nullptr);
  }
  // Closes the kept connections on this thread, before the state may go elsewhere.
  curl_multi_cleanup(multi);
  multi = nullptr;
}

OVHTTPSession::Configuration OVHTTPSession::Configuration::defaultConfiguration(
    const OVSettings& settings) {
  Configuration configuration;
  configuration.caBundle = settings.caBundle;
  return configuration;
}

OVHTTPSession::OVHTTPSession(Configuration configuration)
    : state_(std::make_shared<OVHTTPSessionState>()) {
  initializeCurlOnce();
  state_->configuration = std::move(configuration);
  state_->multi = curl_multi_init();
  state_->share = curl_share_init();
  if (state_->multi == nullptr || state_->share == nullptr) throw std::bad_alloc();
  // The share is used by the worker thread only, so it needs no locking callbacks.
  curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  std::lock_guard lock(state_->mutex);
  worker_ = std::thread([state = state_] { state->run(); });
  state_->worker = worker_.get_id();
}

OVHTTPSession::~OVHTTPSession() {
  invalidateAndCancel();
  state_->stop();
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

std::shared_ptr<OVHTTPTask> OVHTTPSession::dataTask(OVURLRequest request, Completion completion) {
  const uint64_t identifier = nextIdentifier_++;
  auto task = std::make_shared<OVHTTPTask>(identifier, std::move(request), state_);
  state_->post(
      [state = state_.get(), identifier, task, completion = std::move(completion)]() mutable {
        state->start(identifier, std::move(task), std::move(completion));
      });
  return task;
}

void OVHTTPTask::cancel() {
  if (std::shared_ptr<OVHTTPSessionState> state = session_.lock()) {
    state->post([state = state.get(), identifier = identifier_] { state->cancel(identifier); });
  }
}

void OVHTTPSession::setClientIdentity(std::optional<OVTLSClientIdentity> identity) {
  std::lock_guard lock(state_->mutex);
  state_->identity = std::move(identity);
}

bool OVHTTPSession::hasClientIdentity() const {
  std::lock_guard lock(state_->mutex);
  return state_->identity.has_value();
}

void OVHTTPSession::setClientCertificateChallengeObserver(std::function<void()> observer) {
  std::lock_guard lock(state_->mutex);
  state_->challengeObserver = std::move(observer);
}

void OVHTTPSession::invalidateAndCancel() {
  {
    std::lock_guard lock(state_->mutex);
    state_->invalidated = true;
  }
  state_->post([state = state_.get()] { state->cancelAll(); });
}

void OVHTTPSession::async(std::function<void()> work) { state_->post(std::move(work)); }

bool OVHTTPSession::isDelegateQueue() const { return std::this_thread::get_id() == state_->worker; }
