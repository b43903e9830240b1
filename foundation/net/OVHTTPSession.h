#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/base/OVSettings.h"
#include "foundation/net/OVTransport.h"
#include "foundation/platform/OVCurlSession.h"

// The HTTPS transport of the programs, on libcurl (OVCurlSession): one worker thread per
// session is its delegate queue; connections and TLS sessions are kept between exchanges, and
// cookies too, in memory and apart for each client identity.
//
// Every exchange is https only, redirects included, and redirects stay within the origin of
// the request; the server's certificate is verified against the configured CA bundle (or the
// system's trust store) with its host name checked. An exchange fails when connecting, or
// waiting for the next byte, takes longer than the request's time-out, and when the answer
// grows past the size cap. An exception escaping a completion is logged, not spread.
class OVHTTPSession : public OVTransport {
 public:
  struct Configuration {
    // PEM file of the CAs that server certificates must chain to; empty means the system's.
    std::filesystem::path caBundle;
    long maximumRedirects = 10;
    // Largest answer body, in bytes; 0 means no cap.
    uint64_t maximumAnswerBytes = 0;

    // The CA bundle and answer size cap of `settings`.
    static Configuration defaultConfiguration(const OVSettings& settings);
  };

  explicit OVHTTPSession(Configuration configuration);
  // Cancels what is still running (completions get the cancellation error) and stops the
  // delegate queue once they have run. May run on the delegate queue itself.
  ~OVHTTPSession() override;

  std::shared_ptr<OVHTTPTask> dataTask(OVURLRequest request, Completion completion) override;
  void setClientIdentity(std::optional<OVTLSClientIdentity> identity) override;
  bool hasClientIdentity() const override;
  void setClientCertificateChallengeObserver(std::function<void()> observer) override;
  void invalidateAndCancel() override;
  void async(std::function<void()> work) override;
  bool isDelegateQueue() const override;

 private:
  OVCurlSession curl_;
};
