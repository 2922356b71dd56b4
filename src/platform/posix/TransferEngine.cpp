#include "TransferEngine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CurlSupport.h"
#include "NeverDestroyed.h"

namespace vercano::platform::curlsupport {

// Where a flight stands, as the driving thread sees it (under the
// engine's lock): handed over and not yet added, added to the multi
// handle, or back with its caller (finished, failed to start, withdrawn).
enum class Phase { Queued, Attached, Back };

class Engine;

struct FlightState {
  explicit FlightState(CURL* handle) : easy(handle) {}
  CURL* const easy;
  Engine* engine = nullptr;  // the one it was handed to
  Phase phase = Phase::Queued;  // under the engine's lock

  // Under lock: the callbacks' data (theirs to say), whether the transfer
  // is over, its result, and whose wait a change wakes.
  mutable std::mutex lock;
  bool over = false;
  std::optional<CURLcode> result;
  detail::Parker* waiter = nullptr;
};

namespace {

using Clock = std::chrono::steady_clock;

// How long the driving thread's wait lasts at most while transfers run
// (libcurl shortens it to its own next timer).
constexpr int kMaxPollMilliseconds = 1000;

}  // namespace

// One driving thread with its multi handle.
class Engine {
 public:
  // Queues the flight for the driving thread, starting the thread and its
  // multi handle if they are not there; false when they cannot be had.
  bool Submit(FlightState* flight) {
    {
      std::lock_guard guard(lock_);
      if (!StartLocked()) return false;
      adds_.push_back(flight);
      ++flights_;
    }
    Wake();
    return true;
  }

  // Takes the flight back; once this returns the driving thread no longer
  // touches it.
  void Withdraw(FlightState* flight) {
    std::unique_lock guard(lock_);
    std::erase(resumes_, flight);
    switch (flight->phase) {
      case Phase::Back:
        return;
      case Phase::Queued:
        std::erase(adds_, flight);
        Returned(flight);
        return;
      case Phase::Attached:
        removes_.push_back(flight);
        break;
    }
    guard.unlock();
    Wake();
    guard.lock();
    withdrawn_.wait(guard, [flight] { return flight->phase == Phase::Back; });
  }

  void Resume(FlightState* flight) {
    {
      std::lock_guard guard(lock_);
      if (flight->phase == Phase::Back) return;
      if (std::find(resumes_.begin(), resumes_.end(), flight) != resumes_.end()) return;
      resumes_.push_back(flight);
    }
    Wake();
  }

  void Close() {
    std::thread ended;
    {
      std::lock_guard guard(lock_);
      closed_ = true;
      if (flights_ == 0) ended = std::move(thread_);
    }
    Wake();
    if (ended.joinable()) ended.join();
  }

  EngineCounts Counts() {
    std::lock_guard guard(lock_);
    return {running_, flights_};
  }

 private:
  // Under the lock.
  bool StartLocked() {
    if (running_) return true;
    // A thread that ended on its own is joined before the next starts (it
    // has given the lock up for good: it only returns).
    if (thread_.joinable()) thread_.join();
    MultiHandle multi = NewMultiHandle();
    if (!multi ||
        curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kMaxKeptConnections / kMaxEngines) !=
            CURLM_OK ||
        // One transfer per connection, as with a multi handle of its own.
        curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING) != CURLM_OK) {
      return false;
    }
    // Set before the thread starts: it reads the handle under the lock.
    multi_ = std::move(multi);
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      multi_.reset();
      return false;
    }
    running_ = true;
    idleSince_ = Clock::now();
    return true;
  }

  // Any thread: ends the driving thread's wait (kept until it waits, if it
  // is not waiting yet). The multi handle lives while flights_ or a queue
  // is not empty, or until the thread sees that they are.
  void Wake() {
    std::lock_guard guard(lock_);
    if (running_) curl_multi_wakeup(multi_.get());
  }

  // Under the lock: the flight is back with its caller.
  void Returned(FlightState* flight) {
    // Its caller may free it from now on: no queue may still name it.
    std::erase(removes_, flight);
    std::erase(resumes_, flight);
    flight->phase = Phase::Back;
    --flights_;
    withdrawn_.notify_all();
  }

  // Under the lock: the transfer is over, with result (none: it could not
  // be added). Its caller may free it as soon as the lock is given up, so
  // only the parker to wake is kept.
  detail::Parker* FinishedLocked(FlightState* flight, std::optional<CURLcode> result) {
    detail::Parker* waiter = nullptr;
    {
      std::lock_guard state(flight->lock);
      flight->over = true;
      flight->result = result;
      waiter = flight->waiter;
    }
    Returned(flight);
    return waiter;
  }

  void Run() {
    std::unique_lock guard(lock_);
    CURLM* const multi = multi_.get();
    // The flights added to the multi handle: this thread's alone.
    std::unordered_set<FlightState*> attached;
    for (;;) {
      std::vector<FlightState*> adds = std::exchange(adds_, {});
      std::vector<FlightState*> removes = std::exchange(removes_, {});
      std::vector<FlightState*> resumes = std::exchange(resumes_, {});
      for (FlightState* flight : adds) flight->phase = Phase::Attached;
      guard.unlock();

      // Until it is back with its caller, a flight is this thread's alone.
      for (FlightState* flight : resumes) curl_easy_pause(flight->easy, CURLPAUSE_CONT);
      for (FlightState* flight : removes) {
        curl_multi_remove_handle(multi, flight->easy);
        attached.erase(flight);
      }
      std::vector<FlightState*> unadded;
      for (FlightState* flight : adds) {
        if (curl_easy_setopt(flight->easy, CURLOPT_PRIVATE, flight) != CURLE_OK ||
            curl_multi_add_handle(multi, flight->easy) != CURLM_OK) {
          unadded.push_back(flight);
        } else {
          attached.insert(flight);
        }
      }
      int running = 0;
      const bool performed = curl_multi_perform(multi, &running) == CURLM_OK;
      std::vector<std::pair<FlightState*, CURLcode>> done;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        void* flight = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &flight);
        // Read before the removal, which frees the message.
        const CURLcode result = message->data.result;
        curl_multi_remove_handle(multi, message->easy_handle);
        attached.erase(static_cast<FlightState*>(flight));
        done.emplace_back(static_cast<FlightState*>(flight), result);
      }
      if (!performed) {
        // A multi handle that fails fails every transfer on it.
        for (FlightState* flight : attached) {
          curl_multi_remove_handle(multi, flight->easy);
          done.emplace_back(flight, CURLE_FAILED_INIT);
        }
        attached.clear();
      }

      std::vector<detail::Parker*> toWake;
      guard.lock();
      for (FlightState* flight : removes) Returned(flight);
      for (FlightState* flight : unadded) toWake.push_back(FinishedLocked(flight, std::nullopt));
      for (auto [flight, result] : done) toWake.push_back(FinishedLocked(flight, result));
      if (!toWake.empty()) {
        guard.unlock();
        for (detail::Parker* waiter : toWake) {
          if (waiter != nullptr) waiter->Unpark();
        }
        guard.lock();
      }
      if (!adds_.empty() || !removes_.empty() || !resumes_.empty()) continue;

      const auto now = Clock::now();
      if (flights_ > 0) idleSince_ = now;
      const auto idleFor = now - idleSince_;
      if (flights_ == 0 && (closed_ || idleFor >= kMaxIdleAge)) {
        // The kept connections and the wake-up pair go with the handle.
        multi_.reset();
        running_ = false;
        return;
      }
      int waitMs = kMaxPollMilliseconds;
      if (flights_ == 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(kMaxIdleAge - idleFor);
        waitMs = static_cast<int>(std::clamp<long long>(left.count(), 1, 60'000));
      }
      guard.unlock();
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable withdrawn_;  // a flight came back
  MultiHandle multi_;
  std::thread thread_;
  bool running_ = false;
  bool closed_ = false;
  std::size_t flights_ = 0;  // handed over and not yet back
  Clock::time_point idleSince_;
  std::vector<FlightState*> adds_;
  std::vector<FlightState*> removes_;
  std::vector<FlightState*> resumes_;
};

namespace {

// The driving threads, each with its own multi handle and connections. A
// worker hands all its transfers to one of them (the next in turn when it
// first needs one), so its next request finds the connection its last one
// left there; several share the work of many workers.
class Engines {
 public:
  Engines()
      : count_(std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, kMaxEngines)) {}

  Engine& ForThisThread() {
    thread_local const std::size_t index = next_.fetch_add(1) % count_;
    return engines_[index];
  }

  template <typename Visit>
  void Each(Visit visit) {
    for (std::size_t i = 0; i < count_; ++i) visit(engines_[i]);
  }

 private:
  const std::size_t count_;
  std::atomic<std::size_t> next_{0};
  std::array<Engine, kMaxEngines> engines_;
};

Engines& TheEngines() {
  // Never destroyed: a worker may still hand a transfer over while the
  // process exits.
  static detail::NeverDestroyed<Engines> engines;
  return engines.get();
}

}  // namespace

Flight::Flight(CURL* easy) : state_(std::make_unique<FlightState>(easy)) {
  state_->engine = &TheEngines().ForThisThread();
  started_ = state_->engine->Submit(state_.get());
}

Flight::~Flight() { Stop(); }

void Flight::Stop() {
  if (!started_) return;
  state_->engine->Withdraw(state_.get());
  const std::lock_guard guard(state_->lock);
  state_->over = true;
}

void Flight::Resume() {
  if (started_) state_->engine->Resume(state_.get());
}

std::optional<CURLcode> Flight::Result() const {
  const std::lock_guard guard(state_->lock);
  return state_->result;
}

std::mutex& Flight::Lock() const { return state_->lock; }

void Flight::Notify() const {
  detail::Parker* waiter = nullptr;
  {
    const std::lock_guard guard(state_->lock);
    waiter = state_->waiter;
  }
  if (waiter != nullptr) waiter->Unpark();
}

bool Flight::FinishedLocked() const { return state_->over || !started_; }

void Flight::WaitingOn(detail::Parker* parker) {
  const std::lock_guard guard(state_->lock);
  state_->waiter = parker;
}

void CloseTransferEngine() {
  TheEngines().Each([](Engine& engine) { engine.Close(); });
}

EngineCounts TransferEngineCounts() {
  EngineCounts total;
  TheEngines().Each([&total](Engine& engine) {
    const EngineCounts counts = engine.Counts();
    total.running += counts.running;
    total.flights += counts.flights;
  });
  return total;
}

}  // namespace vercano::platform::curlsupport
