#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/OVClock.h"
#include "foundation/base/OVError.h"

// Single GETs over HTTPS for downloads, on the calling thread, redirects not followed (the
// caller follows and logs them). Every fetch follows the client's TLS policy (https only, the
// server verified against the CA bundle or the system's store), sends no client certificate
// and keeps no cookies. Connections are kept for the next fetch, each by one thread at a time;
// DNS answers and TLS sessions are shared by all of the fetcher's threads. A fetch fails when
// no byte moves for the idle time-out (connecting included), as the clock tells it, and when the
// bodies of its hops pass the size cap. Failures are values; nothing here logs.
class OVCurlFetcher {
 public:
  struct Options {
    std::string userAgent;
    // CA bundle for server certificates; empty means the system's trust store.
    std::filesystem::path caBundle;
    std::chrono::milliseconds idleTimeout{60000};
    uint64_t maxBytes = uint64_t{4} << 30;
    OVClock* clock = &OVClock::system();
  };

  // One answer: its status and, for a redirect with a Location, the absolute URL it points to.
  struct Hop {
    long status = 0;
    std::string url;  // the URL that answered
    std::string redirectURL;
  };

  // Sees the body of a 200 answer as it arrives; returning false abandons the fetch.
  using BodySink = std::function<bool(std::string_view bytes)>;

  explicit OVCurlFetcher(Options options);
  ~OVCurlFetcher();
  OVCurlFetcher(const OVCurlFetcher&) = delete;
  OVCurlFetcher& operator=(const OVCurlFetcher&) = delete;

  // Fetches `url`, handing the body of a 200 answer to `sink`. `bodyBytes` counts the bytes of
  // every body of one download (a redirect's too) against the size cap and is carried from hop
  // to hop. Nothing, with a transport error, when the fetch failed: kOVTransportErrorTooLarge
  // past the cap, kOVTransportErrorTimedOut when idle, kOVTransportErrorCancelled when the sink
  // gave up.
  std::optional<Hop> fetch(const std::string& url, uint64_t& bodyBytes, const BodySink& sink,
                           OVError* error);

 private:
  struct Handles;

  Options options_;
  std::unique_ptr<Handles> handles_;
};
