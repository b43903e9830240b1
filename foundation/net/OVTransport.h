#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "foundation/base/OVURLRequest.h"

// One exchange of a transport. Its completion runs exactly once, on the transport's delegate
// queue.
class OVHTTPTask {
 public:
  OVHTTPTask(uint64_t identifier, OVURLRequest request, std::function<void()> canceller)
      : identifier_(identifier), request_(std::move(request)), canceller_(std::move(canceller)) {}

  uint64_t taskIdentifier() const { return identifier_; }
  const OVURLRequest& originalRequest() const { return request_; }

  // Stops the exchange: its completion gets the cancellation error, unless it has run already.
  // Safe from any thread, also after the transport has ended.
  void cancel() {
    if (canceller_) canceller_();
  }

 private:
  uint64_t identifier_;
  OVURLRequest request_;
  std::function<void()> canceller_;
};

// What the conversations with the management server need of HTTPS: exchanges that complete on
// a delegate queue of the transport's own (one at a time, never on the caller's thread), a
// client identity for servers that ask for one, and cancellation. The programs use
// OVHTTPSession; tests of exchange logic use a scripted transport from testsupport/.
class OVTransport {
 public:
  using Completion = std::function<void(OVHTTPTaskResult result)>;

  virtual ~OVTransport() = default;

  // Starts an exchange. After invalidateAndCancel() it completes at once with the cancellation
  // error.
  virtual std::shared_ptr<OVHTTPTask> dataTask(OVURLRequest request, Completion completion) = 0;

  // The identity presented to servers that ask for a client certificate; none presents none.
  virtual void setClientIdentity(std::optional<OVTLSClientIdentity> identity) = 0;
  virtual bool hasClientIdentity() const = 0;

  // Called on the delegate queue whenever a server asks for a client certificate.
  virtual void setClientCertificateChallengeObserver(std::function<void()> observer) = 0;

  // Cancels every running exchange and refuses new ones.
  virtual void invalidateAndCancel() = 0;

  // Runs `work` on the delegate queue.
  virtual void async(std::function<void()> work) = 0;
  // True on the delegate queue's thread.
  virtual bool isDelegateQueue() const = 0;
};
