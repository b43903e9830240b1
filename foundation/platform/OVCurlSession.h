#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/base/OVURLRequest.h"

struct OVCurlSessionState;

// HTTPS exchanges on libcurl's multi interface, driven by one worker thread of the session's
// own: transfers, TLS handshakes (client-certificate requests included) and every completion run
// there, one at a time. Connections and TLS sessions are kept between exchanges; cookies are
// kept in memory, apart for each client identity.
//
// Every exchange follows the client's TLS policy (https only, the server verified against the CA
// bundle or the system's store). Redirects are followed only within the origin (scheme, host
// and port) of the request, so no other server sees its body or the client certificate. An
// exchange fails when connecting takes longer than the request's time-out or when no byte
// moves for that long, and when its answer grows past the size cap. Failures are reported to
// the completion as values; nothing here logs.
class OVCurlSession {
 public:
  struct Configuration {
    // PEM file of the CAs that server certificates must chain to; empty means the system's.
    std::filesystem::path caBundle;
    long maximumRedirects = 10;
    // Largest answer body, in bytes; 0 means no cap.
    uint64_t maximumAnswerBytes = 0;
  };

  using Completion = std::function<void(OVHTTPTaskResult result)>;

  explicit OVCurlSession(Configuration configuration);
  // Cancels what still runs (completions get the cancellation error) and stops the worker once
  // they have run. May run on the worker itself.
  ~OVCurlSession();
  OVCurlSession(const OVCurlSession&) = delete;
  OVCurlSession& operator=(const OVCurlSession&) = delete;

  // Starts an exchange whose `completion` runs once, on the worker; gives its identifier. After
  // invalidateAndCancel() it completes at once with the cancellation error.
  uint64_t start(OVURLRequest request, Completion completion);
  // A function that cancels the exchange `identifier`: its completion gets the cancellation
  // error unless it has run already. Safe from any thread, also after the session has ended.
  std::function<void()> canceller(uint64_t identifier) const;

  // The identity presented to servers that ask for a client certificate; none presents none.
  // Connections made under another identity are not reused, and its cookies are not sent.
  void setClientIdentity(std::optional<OVTLSClientIdentity> identity);
  bool hasClientIdentity() const;

  // Called on the worker whenever a server asks for a client certificate.
  void setClientCertificateChallengeObserver(std::function<void()> observer);

  // Cancels every running exchange and refuses new ones.
  void invalidateAndCancel();

  // Runs `work` on the worker.
  void async(std::function<void()> work);
  // True on the worker's thread.
  bool isWorkerThread() const;

 private:
  // Starts the worker and its multi handle on the first exchange or work.
  void startWorker();

  std::shared_ptr<OVCurlSessionState> state_;
  std::once_flag workerStarted_;
  std::thread worker_;
  std::atomic<uint64_t> nextIdentifier_{1};
};
