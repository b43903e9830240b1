#include "foundation/concurrency/OVQueue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include "foundation/platform/OVConsole.h"

struct OVQueue::State {
  struct Delayed {
    OVClock* clock;
    OVClock::Instant deadline;
    uint64_t order;
    std::function<void()> work;
  };

  std::string label;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> pending;
  std::vector<Delayed> delayed;
  uint64_t nextOrder = 0;
  // Threads waiting for work.
  size_t idle = 0;
  // One per clock that delayed work waits on: a change of that clock wakes the threads.
  std::map<OVClock*, OVClock::Observation> clockObservations;
  bool stopping = false;

  // Moves the delayed work whose time has come to `pending`, earliest first. Under `mutex`.
  void promoteDueWork() {
    std::vector<Delayed> due;
    for (auto it = delayed.begin(); it != delayed.end();) {
      if (it->clock->now() >= it->deadline) {
        due.push_back(std::move(*it));
        it = delayed.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(due.begin(), due.end(), [](const Delayed& a, const Delayed& b) {
      return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
    });
    for (Delayed& entry : due) pending.push_back(std::move(entry.work));
  }

  // When a thread should look again at the delayed work; nothing when only a change of a clock
  // can make any of it due. Under `mutex`.
  std::optional<std::chrono::steady_clock::time_point> nextWakeTime() const {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const Delayed& entry : delayed) {
      if (auto wake = entry.clock->wakeTimeFor(entry.deadline)) {
        if (!earliest || *wake < *earliest) earliest = wake;
      }
    }
    return earliest;
  }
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
      for (;;) {
        state->promoteDueWork();
        if (!state->pending.empty() || state->stopping) break;
        ++state->idle;
        if (auto wake = state->nextWakeTime()) {
          state->ready.wait_until(lock, *wake);
        } else {
          state->ready.wait(lock);
        }
        --state->idle;
      }
      if (state->pending.empty()) return;
      work = std::move(state->pending.front());
      state->pending.pop_front();
    }
    runGuarded(work, state->label);
  }
}

}  // namespace

OVQueue::OVQueue(std::string label, unsigned threadCount)
    : label_(std::move(label)), state_(std::make_shared<State>()), width_(threadCount) {
  state_->label = label_;
  threads_.reserve(threadCount);
}

OVQueue::~OVQueue() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    threads = std::move(threads_);
  }
  state_->ready.notify_all();
  for (std::thread& thread : threads) {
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
    // Delayed work that is due by now goes first, though no thread has looked yet.
    state_->promoteDueWork();
    state_->pending.push_back(std::move(work));
    // Delayed work keeps one waiting thread to watch for its time.
    const size_t watching = state_->delayed.empty() ? 0 : 1;
    startThreadLocked(state_->pending.size() + watching > state_->idle);
  }
  state_->ready.notify_one();
}

void OVQueue::startThreadLocked(bool wanted) {
  // A thread starts only for work no waiting thread will take: a conversation that queues one
  // block on a queue as wide as the processors once started and joined a thread for each.
  if (wanted && !state_->stopping && threads_.size() < width_) {
    threads_.emplace_back(runWorker, state_);
  }
}

void OVQueue::asyncAfter(std::chrono::steady_clock::duration delay, std::function<void()> work,
                         OVClock& clock) {
  {
    std::lock_guard lock(state_->mutex);
    auto [observed, firstUse] = state_->clockObservations.try_emplace(&clock);
    if (firstUse) {
      observed->second = clock.onChange([weakState = std::weak_ptr<State>(state_)] {
        if (std::shared_ptr<State> state = weakState.lock()) {
          std::lock_guard wake(state->mutex);
          state->ready.notify_all();
        }
      });
    }
    state_->delayed.push_back(
        State::Delayed{&clock, clock.now() + delay, state_->nextOrder++, std::move(work)});
    // A thread must be waiting to watch for its time, not busy with other work.
    startThreadLocked(state_->idle == 0);
  }
  state_->ready.notify_all();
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

size_t OVQueue::threadCount() const {
  std::lock_guard lock(state_->mutex);
  return threads_.size();
}

size_t OVQueue::waitingThreadCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

OVConcurrentQueue::OVConcurrentQueue(std::string label, unsigned width)
    : OVQueue(std::move(label),
              width > 0 ? width : std::max(2u, std::thread::hardware_concurrency())) {}
