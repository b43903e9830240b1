#include "foundation/concurrency/OVQueue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "foundation/platform/OVConsole.h"

struct OVQueue::State {
  std::string label;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> pending;
  bool stopping = false;
};

namespace {

thread_local const OVQueue::State* currentQueueState = nullptr;

void runGuarded(const std::function<void()>& work, const std::string& label) {
  try {
    work();
  } catch (const std::exception& exception) {
    ovu_consoleLog("ERROR: uncaught exception on queue " + label + ": " + exception.what());
  } catch (...) {
    ovu_consoleLog("ERROR: uncaught exception on queue " + label);
  }
}

// The threads hold the state themselves, so a queue may end on one of its own threads.
void runWorker(std::shared_ptr<OVQueue::State> state) {
  currentQueueState = state.get();
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(state->mutex);
      state->ready.wait(lock, [&] { return state->stopping || !state->pending.empty(); });
      if (state->pending.empty()) return;
      work = std::move(state->pending.front());
      state->pending.pop_front();
    }
    runGuarded(work, state->label);
  }
}

}  // namespace

OVQueue::OVQueue(std::string label, unsigned threadCount)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
  state_->label = label_;
  threads_.reserve(threadCount);
  for (unsigned i = 0; i < threadCount; ++i) threads_.emplace_back(runWorker, state_);
}

OVQueue::~OVQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->ready.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void OVQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->pending.push_back(std::move(work));
  }
  state_->ready.notify_one();
}

void OVQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    work();
    return;
  }
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr failure;
  async([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mutex);
    done = true;
    finished.notify_one();
  });
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

bool OVQueue::isCurrent() const { return currentQueueState == state_.get(); }

OVConcurrentQueue::OVConcurrentQueue(std::string label, unsigned width)
    : OVQueue(std::move(label),
              width > 0 ? width : std::max(2u, std::thread::hardware_concurrency())) {}
