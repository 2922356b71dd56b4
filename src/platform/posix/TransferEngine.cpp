#include "TransferEngine.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CurlSupport.h"
#include "NeverDestroyed.h"

namespace vercano::platform::curlsupport {

// Where a flight stands, as its engine sees it (under the engine's lock):
// handed over and not yet added, added to the multi handle, or back with
// its caller (finished, failed to start, withdrawn).
enum class Phase { Queued, Attached, Back };

namespace {
class Engine;
}  // namespace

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

// Owns one descriptor (an epoll set, an eventfd).
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { Close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// How long a driving thread's wait lasts at most while transfers run
// (libcurl's next timer shortens it).
constexpr int kMaxPollMilliseconds = 1000;

// How long the engine's thread keeps the drive once its last flight is
// back: among many workers the next transfer comes soon, and a drive given
// up and handed back costs a wake-up each way.
constexpr std::chrono::milliseconds kKeepDriveFor{10};

// Wakes a flight's waiter unless it is the calling thread, which drives
// the engine and looks at its own flight after every round anyway.
void WakeWaiter(detail::Parker* waiter) {
  if (waiter != nullptr && waiter != &detail::ThisThreadParker()) waiter->Unpark();
}

// One multi handle, driven by one thread at a time: a caller waiting for
// its own transfer, or the engine's thread while other callers wait.
class Engine {
 public:
  // Set before the first transfer: the most connections this engine keeps.
  void KeepConnections(std::size_t count) { keptConnections_ = static_cast<long>(count); }

  // Queues the flight, starting the engine's thread and its multi handle
  // if they are not there; false when they cannot be had. Whoever drives
  // next adds it: its caller's wait, if no other thread drives.
  bool Submit(FlightState* flight) {
    std::lock_guard guard(lock_);
    if (!StartLocked()) return false;
    adds_.push_back(flight);
    ++flights_;
    WakeLocked();
    return true;
  }

  // Takes the flight back; once this returns no driving thread touches it.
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
        if (driver_ == Driver::None) {
          // No thread drives: taken off here, as a driving thread would.
          driver_ = Driver::Caller;
          CURLM* const multi = multi_.get();
          guard.unlock();
          curl_multi_remove_handle(multi, flight->easy);
          attached_.erase(flight);
          guard.lock();
          Returned(flight);
          HandOnLocked();
          return;
        }
        removes_.push_back(flight);
        WakeLocked();
        break;
    }
    withdrawn_.wait(guard, [flight] { return flight->phase == Phase::Back; });
  }

  // Queued for the next round; the caller's next wait drives it if no
  // other thread does.
  void Resume(FlightState* flight) {
    std::lock_guard guard(lock_);
    if (flight->phase == Phase::Back) return;
    if (std::find(resumes_.begin(), resumes_.end(), flight) != resumes_.end()) return;
    resumes_.push_back(flight);
    WakeLocked();
  }

  void Close() {
    std::thread ended;
    {
      std::lock_guard guard(lock_);
      closed_ = true;
      if (flights_ == 0) ended = std::move(thread_);
      WakeLocked();
      handed_.notify_all();
    }
    if (ended.joinable()) ended.join();
  }

  // A caller's wait: the drive when no thread has it (and the parker's
  // wakes then reach the poll), else counted among those that wait on it.
  TurnRole TakeTurn(detail::Parker& parker) {
    std::lock_guard guard(lock_);
    if (!running_) return TurnRole::Neither;  // no flight: nothing to drive
    if (driver_ != Driver::None) {
      ++followers_;
      return TurnRole::Follows;
    }
    driver_ = Driver::Caller;
    parker.AlsoSignal(wake_.get());
    return TurnRole::Drives;
  }

  void EndTurn(TurnRole role, detail::Parker& parker) {
    if (role == TurnRole::Drives) parker.AlsoSignal(-1);
    std::lock_guard guard(lock_);
    if (role == TurnRole::Follows) --followers_;
    if (role == TurnRole::Drives) HandOnLocked();
  }

  // For the caller that drives: waits for news up to the deadline, then
  // lets libcurl act on it.
  void CallerRound(const detail::Parker::Deadline& deadline) {
    std::unique_lock guard(lock_);
    if (!QueuedLocked()) WaitForEventsLocked(guard, deadline);
    RoundLocked(guard);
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
    Descriptor events(::epoll_create1(EPOLL_CLOEXEC));
    Descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event onWake{};
    onWake.events = EPOLLIN;
    onWake.data.fd = wake.get();
    if (!multi || !events || !wake ||
        ::epoll_ctl(events.get(), EPOLL_CTL_ADD, wake.get(), &onWake) != 0 ||
        curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, keptConnections_) != CURLM_OK ||
        // One transfer per connection, as with a multi handle of its own.
        curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING) != CURLM_OK ||
        // libcurl says which sockets to watch and when its timers are due;
        // this thread waits for them alone, so a round costs what is ready,
        // not every transfer.
        curl_multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, &Engine::OnSocket) != CURLM_OK ||
        curl_multi_setopt(multi.get(), CURLMOPT_SOCKETDATA, this) != CURLM_OK ||
        curl_multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, &Engine::OnTimer) != CURLM_OK ||
        curl_multi_setopt(multi.get(), CURLMOPT_TIMERDATA, this) != CURLM_OK) {
      return false;
    }
    // Set before the thread starts: it reads them under the lock.
    multi_ = std::move(multi);
    events_ = std::move(events);
    wake_ = std::move(wake);
    timerDue_.reset();
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      multi_.reset();
      events_ = Descriptor();
      wake_ = Descriptor();
      return false;
    }
    running_ = true;
    idleSince_ = Clock::now();
    return true;
  }

  // Under the lock: ends the driving thread's wait (kept until it waits,
  // if it is not waiting yet). With no thread driving there is no wait to
  // end: the next to drive sees the queues.
  void WakeLocked() {
    if (!running_ || driver_ == Driver::None) return;
    const std::uint64_t one = 1;
    // A full counter (never reached) still wakes the wait.
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
  }

  bool QueuedLocked() const { return !adds_.empty() || !removes_.empty() || !resumes_.empty(); }

  // Under the lock, by the thread that gives the drive up: to the engine's
  // thread while callers wait on it or requests are queued, else to no one.
  void HandOnLocked() {
    if (followers_ > 0 || QueuedLocked()) {
      driver_ = Driver::Thread;
      handed_.notify_all();
    } else {
      driver_ = Driver::None;
      EndSoonIfClosedLocked();
    }
  }

  // Under the lock: once closed, the engine's thread ends as soon as the
  // engine is idle, not at its next look.
  void EndSoonIfClosedLocked() {
    if (closed_ && flights_ == 0 && driver_ == Driver::None) handed_.notify_all();
  }

  // libcurl's socket callback, on this engine's thread: watches s for what
  // libcurl waits for, or no more.
  static int OnSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
    const int events = static_cast<Engine*>(self)->events_.get();
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(events, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event watch{};
    watch.events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) |
                   ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    watch.data.fd = s;
    if (::epoll_ctl(events, EPOLL_CTL_MOD, s, &watch) != 0 && errno == ENOENT) {
      ::epoll_ctl(events, EPOLL_CTL_ADD, s, &watch);
    }
    return 0;
  }

  // libcurl's timer callback, on this engine's thread: when it must be
  // called again without a socket event (-1: no timer).
  static int OnTimer(CURLM*, long ms, void* self) {
    auto& engine = *static_cast<Engine*>(self);
    if (ms < 0) {
      engine.timerDue_.reset();
    } else {
      engine.timerDue_ = Clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }

  // Under the lock: the flight is back with its caller.
  void Returned(FlightState* flight) {
    // Its caller may free it from now on: no queue may still name it.
    std::erase(removes_, flight);
    std::erase(resumes_, flight);
    flight->phase = Phase::Back;
    if (--flights_ == 0) {
      idleSince_ = Clock::now();
      EndSoonIfClosedLocked();
    }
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

  // What callers asked for since the last round.
  struct Batch {
    std::vector<FlightState*> adds;
    std::vector<FlightState*> removes;
    std::vector<FlightState*> resumes;
  };
  using Finished = std::vector<std::pair<FlightState*, std::optional<CURLcode>>>;

  // The engine's thread: drives from the moment a caller hands it the
  // drive until no flight is left, and otherwise sleeps; it
  // ends, freeing the multi handle, once no flight has been here for
  // kMaxIdleAge, or none is after the close.
  void Run() {
    std::unique_lock guard(lock_);
    for (;;) {
      if (driver_ != Driver::Thread) {
        const auto now = Clock::now();
        const bool idle = flights_ == 0 && driver_ == Driver::None;
        if (idle && (closed_ || now - idleSince_ >= kMaxIdleAge)) {
          EndLocked();
          return;
        }
        // Woken for the drive and the close alone: it looks again when the
        // idle age may have passed, so that a caller that drives and ends
        // its turn costs it no wake-up.
        handed_.wait_until(guard, (idle ? idleSince_ : now) + kMaxIdleAge);
        continue;
      }
      RoundLocked(guard);
      if (QueuedLocked()) continue;
      // Kept while any flight is here, not only while callers wait, and a
      // while after the last: among many workers the drive would otherwise
      // pass back and forth, a wake-up each time.
      if (flights_ > 0 || Clock::now() - idleSince_ < kKeepDriveFor) {
        const detail::Parker::Deadline keep =
            flights_ > 0 ? detail::Parker::Deadline() : idleSince_ + kKeepDriveFor;
        WaitForEventsLocked(guard, keep);
        continue;
      }
      driver_ = Driver::None;
    }
  }

  // Under the lock, by the thread that drives: one round of what callers
  // asked for and of what libcurl has due, and the wakes of the callers
  // whose transfers finished.
  void RoundLocked(std::unique_lock<std::mutex>& guard) {
    CURLM* const multi = multi_.get();
    Batch batch{std::exchange(adds_, {}), std::exchange(removes_, {}),
                std::exchange(resumes_, {})};
    for (FlightState* flight : batch.adds) flight->phase = Phase::Attached;
    guard.unlock();

    Finished finished = Apply(multi, batch);
    const bool acted = ActOnWhatIsDue(multi);
    TakeFinished(multi, acted, finished);

    guard.lock();
    for (FlightState* flight : batch.removes) Returned(flight);
    std::vector<detail::Parker*> toWake;
    for (auto [flight, result] : finished) toWake.push_back(FinishedLocked(flight, result));
    if (toWake.empty()) return;
    guard.unlock();
    for (detail::Parker* waiter : toWake) WakeWaiter(waiter);
    guard.lock();
  }

  // Under the lock, with no thread driving and no flight: the multi handle
  // goes, its kept connections with it.
  void EndLocked() {
    multi_.reset();
    events_ = Descriptor();
    wake_ = Descriptor();
    attached_.clear();
    timerDue_.reset();
    readyCount_ = 0;
    running_ = false;
  }

  // The batch's requests, on this thread (until it is back with its
  // caller, a flight is this thread's alone). The flights that could not
  // be added are finished, without a result.
  Finished Apply(CURLM* multi, const Batch& batch) {
    for (FlightState* flight : batch.resumes) curl_easy_pause(flight->easy, CURLPAUSE_CONT);
    for (FlightState* flight : batch.removes) {
      curl_multi_remove_handle(multi, flight->easy);
      attached_.erase(flight);
    }
    Finished unadded;
    for (FlightState* flight : batch.adds) {
      if (curl_easy_setopt(flight->easy, CURLOPT_PRIVATE, flight) != CURLE_OK ||
          curl_multi_add_handle(multi, flight->easy) != CURLM_OK) {
        unadded.emplace_back(flight, std::nullopt);
      } else {
        attached_.insert(flight);
      }
    }
    return unadded;
  }

  // Lets libcurl act on its due timer and on the sockets the last wait
  // found ready; false when the multi handle failed.
  bool ActOnWhatIsDue(CURLM* multi) {
    bool acted = true;
    if (timerDue_ && *timerDue_ <= Clock::now()) {
      timerDue_.reset();
      acted = Act(multi, CURL_SOCKET_TIMEOUT, 0);
    }
    for (const epoll_event& ready : std::span(ready_.data(), readyCount_)) {
      if (ready.data.fd == wake_.get()) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_.get(), &count, sizeof count);
        continue;
      }
      // An error or hang-up is handed on as readiness, the way libcurl's own
      // poll does: its read or write then meets the socket's real cause (a
      // reset, say). Told as an error alone, libcurl gives up with a bare
      // "select/poll returned error" and no cause.
      int mask = 0;
      const bool failed = (ready.events & (EPOLLERR | EPOLLHUP)) != 0;
      if (failed || (ready.events & EPOLLIN) != 0) mask |= CURL_CSELECT_IN;
      if (failed || (ready.events & EPOLLOUT) != 0) mask |= CURL_CSELECT_OUT;
      acted = Act(multi, ready.data.fd, mask) && acted;
    }
    readyCount_ = 0;
    return acted;
  }

  // Adds the transfers that ended to finished, taken off the multi handle;
  // all of them when it failed.
  void TakeFinished(CURLM* multi, bool acted, Finished& finished) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* flight = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &flight);
      // Read before the removal, which frees the message.
      const CURLcode result = message->data.result;
      curl_multi_remove_handle(multi, message->easy_handle);
      attached_.erase(static_cast<FlightState*>(flight));
      finished.emplace_back(static_cast<FlightState*>(flight), result);
    }
    if (acted) return;
    for (FlightState* flight : attached_) {
      curl_multi_remove_handle(multi, flight->easy);
      finished.emplace_back(flight, CURLE_FAILED_INIT);
    }
    attached_.clear();
  }

  // Under the lock, which it gives up while it waits, by the thread that
  // drives: waits for a socket, the timer, a wake-up or the deadline.
  void WaitForEventsLocked(std::unique_lock<std::mutex>& guard,
                           const detail::Parker::Deadline& deadline) {
    const auto now = Clock::now();
    auto waitUntil = now + std::chrono::milliseconds(kMaxPollMilliseconds);
    if (deadline) waitUntil = std::min(waitUntil, *deadline);
    if (timerDue_) waitUntil = std::min(waitUntil, *timerDue_);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(waitUntil - now);
    const int waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
    guard.unlock();
    const int got = ::epoll_wait(events_.get(), ready_.data(), static_cast<int>(ready_.size()), waitMs);
    readyCount_ = got > 0 ? static_cast<std::size_t>(got) : 0;
    guard.lock();
  }

  // Lets libcurl act on a socket that is ready (or on its timers); false
  // when the multi handle failed.
  static bool Act(CURLM* multi, curl_socket_t socket, int mask) {
    int running = 0;
    return curl_multi_socket_action(multi, socket, mask, &running) == CURLM_OK;
  }

  long keptConnections_ = static_cast<long>(kMinLentSlots);
  std::mutex lock_;
  std::condition_variable withdrawn_;  // a flight came back
  std::condition_variable handed_;     // for the engine's thread: the drive, or no flight
  MultiHandle multi_;
  // This engine's wait: the sockets libcurl watches and the wake-up.
  Descriptor events_;
  Descriptor wake_;
  // The driving thread's alone (passed on with the drive, under the lock):
  // the flights added to the multi handle, libcurl's timer, what the last
  // wait found ready.
  std::unordered_set<FlightState*> attached_;
  std::optional<Clock::time_point> timerDue_;
  std::array<epoll_event, 256> ready_{};
  std::size_t readyCount_ = 0;
  std::thread thread_;
  bool running_ = false;
  bool closed_ = false;
  // Which thread drives the multi handle: none, a waiting caller, or the
  // engine's own.
  enum class Driver { None, Caller, Thread };
  Driver driver_ = Driver::None;
  std::size_t followers_ = 0;  // callers waiting on the thread that drives
  std::size_t flights_ = 0;    // handed over and not yet back
  Clock::time_point idleSince_;
  std::vector<FlightState*> adds_;
  std::vector<FlightState*> removes_;
  std::vector<FlightState*> resumes_;
};

// The driving threads, each with its own multi handle and connections. A
// worker hands all its transfers to one of them (the next in turn when it
// first needs one, among as many as the live workers call for), so its
// next request finds the connection its last one left there; several
// share the work of many workers. A driving thread no worker uses is never
// started.
class Engines {
 public:
  Engines()
      : fewest_(std::clamp<std::size_t>(Processors() / 4, 1, kFewEngines)),
        most_(std::clamp<std::size_t>(Processors(), fewest_, kMaxEngines)) {
    const std::size_t share =
        std::max((MaxLentSlots() + most_ - 1) / most_, kConnectionsAtLeast);
    for (Engine& engine : engines_) engine.KeepConnections(share);
  }

  Engine& ForThisThread() {
    thread_local const Assignment assignment(*this);
    return engines_[assignment.index];
  }

  template <typename Visit>
  void Each(Visit visit) {
    for (Engine& engine : engines_) visit(engine);
  }

 private:
  static std::size_t Processors() { return std::thread::hardware_concurrency(); }

  // A thread's driving thread, from its first transfer to its end: the one
  // with the fewest threads among those the live workers call for, so the
  // workers that started while there were few, and stay where they began,
  // do not crowd the first ones once there are many.
  struct Assignment {
    explicit Assignment(Engines& owner) : engines(owner), index(owner.Join()) {}
    ~Assignment() { engines.Leave(index); }
    Assignment(const Assignment&) = delete;
    Assignment& operator=(const Assignment&) = delete;
    Engines& engines;
    const std::size_t index;
  };

  std::size_t Join() {
    const auto workers = static_cast<std::size_t>(std::max(0, detail::Workers().LiveCount()));
    const std::size_t inUse = std::clamp(workers / kWorkersPerEngine, fewest_, most_);
    std::lock_guard guard(lock_);
    std::size_t least = 0;
    for (std::size_t i = 1; i < inUse; ++i) {
      if (threads_[i] < threads_[least]) least = i;
    }
    ++threads_[least];
    return least;
  }

  void Leave(std::size_t index) {
    std::lock_guard guard(lock_);
    --threads_[index];
  }

  const std::size_t fewest_;
  const std::size_t most_;
  std::mutex lock_;
  std::array<std::size_t, kMaxEngines> threads_{};  // threads assigned to each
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
  WakeWaiter(waiter);
}

Flight::Turn::Turn(FlightState& flight, detail::Parker& parker)
    : flight_(flight), parker_(parker), role_(flight.engine->TakeTurn(parker)) {}

Flight::Turn::~Turn() { flight_.engine->EndTurn(role_, parker_); }

void Flight::Turn::DriveOnce(const detail::Parker::Deadline& deadline) {
  flight_.engine->CallerRound(deadline);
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
