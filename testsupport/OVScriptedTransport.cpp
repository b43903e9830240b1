/*
 * Pairs started exchanges with scripted results, oldest first, and runs each completion on one
 * serial queue. Everything lives in a shared state guarded by one mutex. dataTask() and enqueue()
 * each look for a partner on the other side first and store their own half only when there is
 * none, so scripted results and waiting exchanges are never both present. Cancelling and
 * invalidating end waiting exchanges through the same queue, with a cancelled failure.
 */
#include "testsupport/OVScriptedTransport.h"

#include <algorithm>

struct OVScriptedTransport::State {
  struct Waiting {
    uint64_t identifier;
    Completion completion;
  };

  OVSerialQueue queue{"com.orvane.test.scripted-transport"};
  mutable std::mutex mutex;
  std::deque<OVHTTPTaskResult> script;
  std::deque<Waiting> waiting;
  std::vector<Exchange> exchanges;
  std::optional<OVTLSClientIdentity> identity;
  std::function<void()> challengeObserver;
  bool invalidated = false;
  uint64_t nextIdentifier = 1;

  // Posts the completion instead of calling it, because callers hold `mutex`, which is not
  // recursive: a completion run in place that started the next exchange would lock it again. The
  // lambda is mutable so that the captured result can be moved out.
  void complete(Completion completion, OVHTTPTaskResult result) {
    queue.async([completion = std::move(completion), result = std::move(result)]() mutable {
      completion(std::move(result));
    });
  }

  static OVHTTPTaskResult cancelled() { return failure(kOVTransportErrorCancelled, "cancelled"); }

  // Ends an exchange only while it waits. One that already got a result has left `waiting`, so a
  // late or repeated cancel finds nothing and no completion runs twice.
  void cancel(uint64_t identifier) {
    std::lock_guard lock(mutex);
    auto found = std::find_if(waiting.begin(), waiting.end(),
                              [&](const Waiting& entry) { return entry.identifier == identifier; });
    if (found == waiting.end()) return;
    complete(std::move(found->completion), cancelled());
    waiting.erase(found);
  }
};

OVScriptedTransport::OVScriptedTransport() : state_(std::make_shared<State>()) {}

// The queue ends with the state, after running what was posted; exchanges still waiting are
// cancelled first, so that every completion runs.
OVScriptedTransport::~OVScriptedTransport() { invalidateAndCancel(); }

void OVScriptedTransport::enqueue(OVHTTPTaskResult result) {
  std::lock_guard lock(state_->mutex);
  // With exchanges 1 and 2 waiting, this result goes to 1 and the next one to 2; only with nobody
  // waiting is a result kept for later.
  if (!state_->waiting.empty()) {
    state_->complete(std::move(state_->waiting.front().completion), std::move(result));
    state_->waiting.pop_front();
    return;
  }
  state_->script.push_back(std::move(result));
}

OVHTTPTaskResult OVScriptedTransport::answer(long status, const std::string& contentType,
                                             const std::string& body, const std::string& url) {
  OVHTTPTaskResult result;
  result.data.assign(body.begin(), body.end());
  result.response.emplace();
  result.response->url = url;
  result.response->statusCode = status;
  if (!contentType.empty()) result.response->headers.emplace_back("Content-Type", contentType);
  return result;
}

OVHTTPTaskResult OVScriptedTransport::failure(long code, const std::string& description) {
  OVHTTPTaskResult result;
  result.error.emplace();
  ovu_setError(&*result.error, kOVTransportErrorDomain, code, description);
  return result;
}

std::vector<OVScriptedTransport::Exchange> OVScriptedTransport::exchanges() const {
  std::lock_guard lock(state_->mutex);
  return state_->exchanges;
}

void OVScriptedTransport::challenge() {
  state_->queue.async([state = state_] {
    std::function<void()> observer;
    {
      std::lock_guard lock(state->mutex);
      // Copied under the lock and called after its release, so that the observer may itself call
      // setClientIdentity(), which takes the same mutex.
      observer = state->challengeObserver;
    }
    if (observer) observer();
  });
}

std::shared_ptr<OVHTTPTask> OVScriptedTransport::dataTask(OVURLRequest request,
                                                          Completion completion) {
  std::lock_guard lock(state_->mutex);
  const uint64_t identifier = state_->nextIdentifier++;
  // The task holds the state weakly: it may outlive the transport, and cancelling it then does
  // nothing. It is built before `request` is moved into the exchange record below.
  auto task = std::make_shared<OVHTTPTask>(identifier, request,
                                           [weak = std::weak_ptr<State>(state_), identifier] {
                                             if (auto state = weak.lock())
                                               state->cancel(identifier);
                                           });
  // After invalidation an exchange ends as cancelled even if results are still scripted, and
  // exchanges() does not list it.
  if (state_->invalidated) {
    state_->complete(std::move(completion), State::cancelled());
    return task;
  }
  state_->exchanges.push_back(Exchange{std::move(request), state_->identity.has_value()});
  if (state_->script.empty()) {
    state_->waiting.push_back(State::Waiting{identifier, std::move(completion)});
  } else {
    state_->complete(std::move(completion), std::move(state_->script.front()));
    state_->script.pop_front();
  }
  return task;
}

void OVScriptedTransport::setClientIdentity(std::optional<OVTLSClientIdentity> identity) {
  std::lock_guard lock(state_->mutex);
  state_->identity = std::move(identity);
}

bool OVScriptedTransport::hasClientIdentity() const {
  std::lock_guard lock(state_->mutex);
  return state_->identity.has_value();
}

void OVScriptedTransport::setClientCertificateChallengeObserver(std::function<void()> observer) {
  std::lock_guard lock(state_->mutex);
  state_->challengeObserver = std::move(observer);
}

void OVScriptedTransport::invalidateAndCancel() {
  std::lock_guard lock(state_->mutex);
  // Set under the same lock that empties the waiting list, so no exchange can slip in between and
  // wait for ever. A second call, such as the destructor's after an explicit one, finds the list
  // empty and completes nothing twice.
  state_->invalidated = true;
  for (State::Waiting& entry : state_->waiting) {
    state_->complete(std::move(entry.completion), State::cancelled());
  }
  state_->waiting.clear();
}

void OVScriptedTransport::async(std::function<void()> work) {
  state_->queue.async(std::move(work));
}

bool OVScriptedTransport::isDelegateQueue() const { return state_->queue.isCurrent(); }
