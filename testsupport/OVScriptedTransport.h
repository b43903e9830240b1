#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/concurrency/OVQueue.h"
#include "foundation/net/OVTransport.h"

// A transport that answers from a script instead of a network, for tests of exchange logic
// (judging answers, decoding, error records, redaction): no TLS, no sockets, no waiting. Like
// the HTTPS session it completes every exchange exactly once, on a delegate queue of its own.
// Each exchange takes the next scripted result; an exchange that finds none waits until one is
// scripted, it is cancelled, or the transport is invalidated.
class OVScriptedTransport : public OVTransport {
 public:
  // One exchange as the transport saw it.
  struct Exchange {
    OVURLRequest request;
    bool presentedIdentity = false;
  };

  OVScriptedTransport();
  ~OVScriptedTransport() override;

  // The result of the next exchange.
  void enqueue(OVHTTPTaskResult result);
  // A result with `status`, a Content-Type header (none when empty) and `body`.
  static OVHTTPTaskResult answer(long status, const std::string& contentType,
                                 const std::string& body,
                                 const std::string& url = "https://server.test/");
  // A transport failure with `code` of kOVTransportErrorDomain.
  static OVHTTPTaskResult failure(long code, const std::string& description = "scripted failure");

  // The exchanges so far, in the order they were started.
  std::vector<Exchange> exchanges() const;
  // Runs the challenge observer on the delegate queue, as a server asking for a certificate
  // would.
  void challenge();

  std::shared_ptr<OVHTTPTask> dataTask(OVURLRequest request, Completion completion) override;
  void setClientIdentity(std::optional<OVTLSClientIdentity> identity) override;
  bool hasClientIdentity() const override;
  void setClientCertificateChallengeObserver(std::function<void()> observer) override;
  void invalidateAndCancel() override;
  void async(std::function<void()> work) override;
  bool isDelegateQueue() const override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};
