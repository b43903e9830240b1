/*
 * Implements the transport by forwarding to the libcurl session in curl_, adding an exception
 * barrier around callers' code. Completions, queued work and the challenge observer pass through
 * guarded(), so a throw ends in the log instead of unwinding into the worker thread. Limits travel
 * from the settings into Configuration, then into curl's own configuration at construction.
 */
#include "foundation/net/OVHTTPSession.h"

#include <exception>
#include <string>

#include "foundation/log/OVLog.h"

namespace {

// Runs callers' code on the delegate queue; an exception is logged and goes no further.
std::function<void()> guarded(std::function<void()> work) {
  return [work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& exception) {
      OVLog::log(OVLogLevelError, "Uncaught exception on the HTTPS delegate queue: %@",
                 exception.what());
    } catch (...) {
      OVLog::log(OVLogLevelError, "Uncaught exception on the HTTPS delegate queue");
    }
  };
}

OVCurlSession::Configuration curlConfiguration(const OVHTTPSession::Configuration& configuration) {
  OVCurlSession::Configuration curl;
  curl.caBundle = configuration.caBundle;
  curl.maximumRedirects = configuration.maximumRedirects;
  curl.maximumAnswerBytes = configuration.maximumAnswerBytes;
  return curl;
}

}  // namespace

OVHTTPSession::Configuration OVHTTPSession::Configuration::defaultConfiguration(
    const OVSettings& settings) {
  // maximumRedirects is not taken from the settings and keeps its default of 10.
  Configuration configuration;
  configuration.caBundle = settings.caBundle;
  configuration.maximumAnswerBytes = settings.protobufAnswerMaxBytes;
  return configuration;
}

OVHTTPSession::OVHTTPSession(Configuration configuration)
    : curl_(curlConfiguration(configuration)) {}

OVHTTPSession::~OVHTTPSession() = default;

std::shared_ptr<OVHTTPTask> OVHTTPSession::dataTask(OVURLRequest request, Completion completion) {
  // Copied before the move below empties `request`, because the task hands it out as
  // originalRequest().
  OVURLRequest original = request;
  const uint64_t identifier = curl_.start(
      std::move(request), [completion = std::move(completion)](OVHTTPTaskResult result) {
        // Capturing by reference works because the guarded call runs at once, while `result` and
        // `completion` still exist.
        guarded([&] { completion(std::move(result)); })();
      });
  return std::make_shared<OVHTTPTask>(identifier, std::move(original), curl_.canceller(identifier));
}

void OVHTTPSession::setClientIdentity(std::optional<OVTLSClientIdentity> identity) {
  curl_.setClientIdentity(std::move(identity));
}

bool OVHTTPSession::hasClientIdentity() const { return curl_.hasClientIdentity(); }

void OVHTTPSession::setClientCertificateChallengeObserver(std::function<void()> observer) {
  // An empty observer must stay null: wrapped, it would look set and log a bad_function_call when
  // invoked.
  curl_.setClientCertificateChallengeObserver(observer ? guarded(std::move(observer)) : nullptr);
}

void OVHTTPSession::invalidateAndCancel() { curl_.invalidateAndCancel(); }

void OVHTTPSession::async(std::function<void()> work) { curl_.async(guarded(std::move(work))); }

bool OVHTTPSession::isDelegateQueue() const { return curl_.isWorkerThread(); }
