#include "foundation/platform/OVCurl.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "foundation/platform/OVProcess.h"
#include "foundation/platform/OVSharedTrustStore.h"

namespace {

// Why libcurl's set-up failed; empty when it succeeded.
std::string curlSetUpFailure() {
  const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result == CURLE_OK ? std::string() : curl_easy_strerror(result);
}

// libcurl makes its sockets without close-on-exec: a program started while the client talks to
// a server (by a library or toolkit of the process, which may not close what it inherits) would
// hold the connection. Made with the flag at once, so that no other thread's start falls
// between the socket and the flag.
curl_socket_t openCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
  // The first connection of an easy handle also follows the multi handle that
  // curl_easy_perform() made for it, whose wake-up socket pair is not close-on-exec.
  ovu_closeDescriptorsOnExec();
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// curl_easy_perform() makes a multi handle for the easy one, whose wake-up socket pair is not
// close-on-exec, and keeps it as long as the easy handle lives. libcurl gives no hook where it
// makes it; the first one after is the start of the name's resolution, which every transfer
// reaches, also one that never connects (a name that does not resolve, no network). A name
// libcurl already holds skips it, and its connection's socket marks them instead.
int markDescriptorsAtResolverStart(void*, void*, void*) {
  ovu_closeDescriptorsOnExec();
  return 0;
}

CURLcode trustOnlyTheBundle(CURL*, void* context, void* trustStore) {
  ovu_trustOnlyPolicyStore(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(trustStore));
  return CURLE_OK;
}

}  // namespace

bool ovu_curlReady(OVError* error) {
  static const std::string failure = curlSetUpFailure();
  if (failure.empty()) return true;
  ovu_setTransportError(error, kOVTransportErrorSetupFailed,
                        "The HTTPS transport cannot be set up: " + failure);
  return false;
}

OVCurlEasy ovu_newCurlEasy() {
  if (!ovu_curlReady()) return nullptr;
  return OVCurlEasy(curl_easy_init());
}

CURLcode ovu_applyTLSPolicy(CURL* handle, const std::filesystem::path& caBundle,
                            X509_STORE** trustStore) {
  if (trustStore != nullptr) *trustStore = nullptr;
  CURLcode result = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (result == CURLE_OK) {
    result = curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &openCloseOnExecSocket);
  }
  if (result == CURLE_OK) {
    result =
        curl_easy_setopt(handle, CURLOPT_RESOLVER_START_FUNCTION, &markDescriptorsAtResolverStart);
  }
  if (!caBundle.empty() && result == CURLE_OK) {
    // libcurl would read and parse the file again for each TLS context of each easy transfer
    // and multi handle; the shared store is read once.
    X509_STORE* store = ovu_sharedTrustStore(caBundle);
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    result = curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    if (result == CURLE_OK) {
      result = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &trustOnlyTheBundle);
    }
    if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, store);
    if (result == CURLE_OK && trustStore != nullptr) *trustStore = store;
  }
  return result;
}

void ovu_trustOnlyPolicyStore(SSL_CTX* context, X509_STORE* trustStore) {
  if (trustStore != nullptr) SSL_CTX_set1_cert_store(context, trustStore);
}

OVCurlThreadSafeShare::OVCurlThreadSafeShare() {
  if (!ovu_curlReady()) return;
  share_.reset(curl_share_init());
  if (!share_) return;
  CURLSH* share = share_.get();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &OVCurlThreadSafeShare::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &OVCurlThreadSafeShare::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

void OVCurlThreadSafeShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<OVCurlThreadSafeShare*>(self)->locks_[data].lock();
}

void OVCurlThreadSafeShare::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<OVCurlThreadSafeShare*>(self)->locks_[data].unlock();
}

long ovu_transportCodeOf(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kOVTransportErrorUnsupportedScheme;
    case CURLE_URL_MALFORMAT:
      return kOVTransportErrorInvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kOVTransportErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return kOVTransportErrorCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return kOVTransportErrorTimedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return kOVTransportErrorConnectionLost;
    case CURLE_TOO_MANY_REDIRECTS:
      return kOVTransportErrorTooManyRedirects;
    case CURLE_GOT_NOTHING:
      return kOVTransportErrorNoResponse;
    case CURLE_FILESIZE_EXCEEDED:
      return kOVTransportErrorTooLarge;
    case CURLE_PEER_FAILED_VERIFICATION:
      return kOVTransportErrorServerCertificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CACERT_BADFILE:
      return kOVTransportErrorSecureConnectionFailed;
    case CURLE_ABORTED_BY_CALLBACK:
      return kOVTransportErrorCancelled;
    default:
      return kOVTransportErrorUnknown;
  }
}

void ovu_setCurlError(OVError* error, CURLcode code, const std::string& detail) {
  ovu_setTransportError(error, ovu_transportCodeOf(code),
                        detail.empty() ? curl_easy_strerror(code) : detail);
}

void ovu_setTransportError(OVError* error, long code, std::string description) {
  ovu_setError(error, kOVTransportErrorDomain, code, std::move(description));
}

std::string ovu_originOf(const std::string& url, const std::string& relative) {
  if (!ovu_curlReady()) return {};
  OVCurlURL handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  if (!relative.empty() &&
      curl_url_set(handle.get(), CURLUPART_URL, relative.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr) {
      return {};
    }
    std::string text(value);
    curl_free(value);
    return text;
  };
  std::string scheme = part(CURLUPART_SCHEME, 0);
  std::string host = part(CURLUPART_HOST, 0);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty()) return {};
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme + "://" + host + ":" + port;
}
