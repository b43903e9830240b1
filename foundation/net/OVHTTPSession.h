#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/net/OVURLRequest.h"

// The certificate and private key a session presents when a server asks for one.
struct OVTLSClientIdentity {
  std::string certificatePEM;
  std::string privateKeyPEM;

  // The PEM forms of `certificate` and `privateKey`; nothing when either is missing or cannot
  // be encoded.
  static std::optional<OVTLSClientIdentity> fromOpenSSL(X509* certificate, EVP_PKEY* privateKey);
};

// What one exchange produced. `response` is present once a status line arrived; `error` is
// present when the transport failed, also after a response began. A result without an error
// always has a response.
struct OVHTTPTaskResult {
  std::vector<uint8_t> data;
  std::optional<OVHTTPURLResponse> response;
  std::optional<OVError> error;
};

struct OVHTTPSessionState;

// One exchange of a session. Its completion runs exactly once, on the session's delegate queue.
class OVHTTPTask {
 public:
  OVHTTPTask(uint64_t identifier, OVURLRequest request, std::weak_ptr<OVHTTPSessionState> session)
      : identifier_(identifier), request_(std::move(request)), session_(std::move(session)) {}

  uint64_t taskIdentifier() const { return identifier_; }
  const OVURLRequest& originalRequest() const { return request_; }

  // Stops the exchange: its completion gets the cancellation error, unless it has run already.
  // Safe from any thread, also after the session has ended.
  void cancel();

 private:
  uint64_t identifier_;
  OVURLRequest request_;
  std::weak_ptr<OVHTTPSessionState> session_;
};

// HTTPS exchanges on libcurl. Each session owns one worker thread, its delegate queue: the
// transfers, the TLS handshakes (client-certificate requests included) and every completion
// run there, one at a time, never on the caller's thread. Connections, TLS sessions and cookies
// (in memory only) are kept between exchanges of one session.
//
// Every exchange is https only, redirects included, and the server's certificate is verified
// against the configured CA bundle (or the system's trust store) with its host name checked.
class OVHTTPSession {
 public:
  struct Configuration {
    // PEM file of the CAs that server certificates must chain to; empty means the system's.
    std::filesystem::path caBundle;
    long maximumRedirects = 10;

    // The CA bundle of `settings`.
    static Configuration defaultConfiguration(const OVSettings& settings);
  };

  using Completion = std::function<void(OVHTTPTaskResult result)>;

  explicit OVHTTPSession(Configuration configuration);
  // Cancels what is still running (completions get the cancellation error) and stops the
  // delegate queue once they have run. May run on the delegate queue itself.
  ~OVHTTPSession();
  OVHTTPSession(const OVHTTPSession&) = delete;
  OVHTTPSession& operator=(const OVHTTPSession&) = delete;

  // Starts an exchange. After invalidateAndCancel() it completes at once with the cancellation
  // error.
  std::shared_ptr<OVHTTPTask> dataTask(OVURLRequest request, Completion completion);

  // The identity presented to servers that ask for a client certificate; none presents no
  // certificate. Connections made under another identity are not reused.
  void setClientIdentity(std::optional<OVTLSClientIdentity> identity);
  bool hasClientIdentity() const;

  // Called on the delegate queue whenever a server asks for a client certificate.
  void setClientCertificateChallengeObserver(std::function<void()> observer);

  // Cancels every running exchange and refuses new ones.
  void invalidateAndCancel();

  // Runs `work` on the delegate queue.
  void async(std::function<void()> work);
  // True on the delegate queue's thread.
  bool isDelegateQueue() const;

 private:
  std::shared_ptr<OVHTTPSessionState> state_;
  std::thread worker_;
  std::atomic<uint64_t> nextIdentifier_{1};
};
