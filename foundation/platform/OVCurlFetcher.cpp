#include "foundation/platform/OVCurlFetcher.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/platform/OVCurl.h"

// Easy handles keep their connections between fetches; a handle is used by one fetch at a time,
// since libcurl does not let threads share connections.
struct OVCurlFetcher::Handles {
  std::once_flag shareMade;
  std::optional<OVCurlThreadSafeShare> share;
  std::mutex mutex;
  std::vector<OVCurlEasy> idle;

  // Made by the first fetch: most launches of the agent download nothing, and the share needs
  // libcurl's global set-up, which initialises OpenSSL and reads its configuration.
  CURLSH* sharedHandle() {
    std::call_once(shareMade, [this] { share.emplace(); });
    return share->get();
  }

  OVCurlEasy acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        OVCurlEasy handle = std::move(idle.back());
        idle.pop_back();
        curl_easy_reset(handle.get());
        return handle;
      }
    }
    return ovu_newCurlEasy();
  }

  void release(OVCurlEasy handle) {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(handle));
  }
};

namespace {

struct Transfer {
  CURL* handle = nullptr;
  const OVCurlFetcher::BodySink* sink = nullptr;
  uint64_t* bodyBytes = nullptr;
  uint64_t maxBytes = 0;
  OVClock* clock = nullptr;
  std::chrono::milliseconds idleTimeout{0};
  OVClock::Instant lastActivity;
  curl_off_t lastReceived = -1;
  curl_off_t lastSent = -1;
  bool idleExpired = false;
  bool capExceeded = false;
  bool sinkGaveUp = false;
};

// Hands the body of a 200 answer to the sink; bodies of redirects and failures only count
// against the cap. Returning less than it was given makes libcurl abandon the transfer.
size_t onBody(char* data, size_t size, size_t count, void* context) {
  Transfer& transfer = *static_cast<Transfer*>(context);
  const size_t length = size * count;
  *transfer.bodyBytes += length;
  if (*transfer.bodyBytes > transfer.maxBytes) {
    transfer.capExceeded = true;
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200 || !*transfer.sink) return length;
  if (!(*transfer.sink)(std::string_view(data, length))) {
    transfer.sinkGaveUp = true;
    return 0;
  }
  return length;
}

// Abandons a transfer on which no byte moved in either direction for the idle time-out, from
// the start of the request on. libcurl calls this at least once a second.
int onProgress(void* context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  Transfer& transfer = *static_cast<Transfer*>(context);
  const OVClock::Instant now = transfer.clock->now();
  if (received != transfer.lastReceived || sent != transfer.lastSent) {
    transfer.lastReceived = received;
    transfer.lastSent = sent;
    transfer.lastActivity = now;
    return 0;
  }
  if (now - transfer.lastActivity < transfer.idleTimeout) return 0;
  transfer.idleExpired = true;
  return 1;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

OVCurlFetcher::OVCurlFetcher(Options options)
    : options_(std::move(options)), handles_(std::make_unique<Handles>()) {
  if (options_.clock == nullptr) options_.clock = &OVClock::system();
}

OVCurlFetcher::~OVCurlFetcher() = default;

std::optional<OVCurlFetcher::Hop> OVCurlFetcher::fetch(const std::string& url, uint64_t& bodyBytes,
                                                       const BodySink& sink, OVError* error) {
  CURLSH* share = handles_->sharedHandle();
  OVCurlEasy handle = handles_->acquire();
  if (!handle || share == nullptr) {
    ovu_setCurlError(error, CURLE_FAILED_INIT);
    return std::nullopt;
  }
  CURL* curl = handle.get();
  if (CURLcode refused = ovu_applyTLSPolicy(curl, options_.caBundle); refused != CURLE_OK) {
    ovu_setTransportError(
        error, kOVTransportErrorSetupFailed,
        std::string("The TLS policy cannot be applied: ") + curl_easy_strerror(refused));
    return std::nullopt;
  }

  Transfer transfer;
  transfer.handle = curl;
  transfer.sink = &sink;
  transfer.bodyBytes = &bodyBytes;
  transfer.maxBytes = options_.maxBytes;
  transfer.clock = options_.clock;
  transfer.idleTimeout = options_.idleTimeout;
  transfer.lastActivity = options_.clock->now();
  char errorText[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_SHARE, share);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   std::max<long>(1, static_cast<long>(options_.idleTimeout.count())));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  const uint64_t left = bodyBytes < options_.maxBytes ? options_.maxBytes - bodyBytes : 0;
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<uint64_t>(left, INT64_MAX)));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode result = curl_easy_perform(curl);
  std::optional<Hop> hop;
  if (result != CURLE_OK) {
    if (transfer.capExceeded || result == CURLE_FILESIZE_EXCEEDED) {
      ovu_setTransportError(error, kOVTransportErrorTooLarge,
                            "The download is larger than allowed");
    } else if (transfer.idleExpired) {
      ovu_setTransportError(error, kOVTransportErrorTimedOut,
                            "No data arrived within the idle time-out");
    } else if (transfer.sinkGaveUp) {
      ovu_setTransportError(error, kOVTransportErrorCancelled,
                            "The download was abandoned by its reader");
    } else {
      ovu_setCurlError(error, result, errorText);
    }
  } else {
    hop.emplace();
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &hop->status);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    hop->url = effective != nullptr ? effective : url;
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (isRedirect(hop->status) && location != nullptr) hop->redirectURL = location;
  }
  // The error buffer and the transfer end with this call; the handle goes back with its
  // connections.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  handles_->release(std::move(handle));
  return hop;
}
