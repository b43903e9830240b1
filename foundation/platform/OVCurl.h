#pragma once

// libcurl as the platform layer uses it. Included by the platform's own sources only: no header
// above this layer names a curl type.
//
// Tidewell binds libcurl on first use (ondemand/OVCurlOnDemand.cpp): a libcurl function that
// the platform layer starts calling needs its forwarding function there too, or Tidewell loads
// libcurl at start again.

#include <curl/curl.h>
#include <openssl/types.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/base/OVError.h"

struct OVCurlEasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using OVCurlEasy = std::unique_ptr<CURL, OVCurlEasyFree>;

struct OVCurlShareFree {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using OVCurlSharePtr = std::unique_ptr<CURLSH, OVCurlShareFree>;

struct OVCurlURLFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using OVCurlURL = std::unique_ptr<CURLU, OVCurlURLFree>;

// True once libcurl's process-wide set-up has run; it runs on the first call, once. False, with
// *error (a transport error naming the reason: libcurl's set-up error, or why the library
// could not be bound), when it failed; it is not tried again.
[[nodiscard]] bool ovu_curlReady(OVError* error = nullptr);

// A new easy handle, or null when libcurl cannot be set up.
OVCurlEasy ovu_newCurlEasy();

// The TLS policy of every HTTPS use of the client, exchanges and downloads alike: https only,
// also for redirects; the server's certificate verified and its host name checked; with a CA
// bundle, that bundle alone, without one, the system's trust store. The bundle's CAs are the
// process's shared trust store of it (ovu_sharedTrustStore()), which each new TLS context of the
// handle takes in place of libcurl's (the system's file and folder of CAs are cleared, so they
// are never consulted); *trustStore, when asked, receives it (null without a bundle). Its
// sockets are close-on-exec, like every descriptor of the client. Fails closed: the first option
// libcurl refuses is returned, CURLE_SSL_CACERT_BADFILE when the bundle cannot be read, and the
// handle must not be used then.
CURLcode ovu_applyTLSPolicy(CURL* handle, const std::filesystem::path& caBundle,
                            X509_STORE** trustStore = nullptr);

// Gives a new TLS context the trust store the policy chose (nothing without a bundle). The
// policy does so through CURLOPT_SSL_CTX_FUNCTION; a caller that sets that function itself
// after the policy must call this from it first, with what the policy gave *trustStore.
void ovu_trustOnlyPolicyStore(SSL_CTX* context, X509_STORE* trustStore);

// A share of DNS answers and TLS sessions that easy handles on different threads may use at
// once (libcurl allows these two across threads, not connections), with its own locks.
class OVCurlThreadSafeShare {
 public:
  OVCurlThreadSafeShare();
  OVCurlThreadSafeShare(const OVCurlThreadSafeShare&) = delete;
  OVCurlThreadSafeShare& operator=(const OVCurlThreadSafeShare&) = delete;

  CURLSH* get() const { return share_.get(); }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  OVCurlSharePtr share_;
};

// The transport code for libcurl's `code`.
long ovu_transportCodeOf(CURLcode code);

// Fills *error with a transport error: the code for libcurl's `code` and `detail`, or libcurl's
// text for the code without one.
void ovu_setCurlError(OVError* error, CURLcode code, const std::string& detail = {});

// Fills *error with a transport error of our own code and text.
void ovu_setTransportError(OVError* error, long code, std::string description);

// The origin of an absolute URL, "scheme://host:port" with the host in lower case and the
// scheme's default port spelled out; `relative` is first resolved against `base` when given.
// Empty when the URL does not parse.
std::string ovu_originOf(const std::string& url, const std::string& relative = {});
