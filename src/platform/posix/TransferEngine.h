// A few engines for the process (see kMaxEngines) drive every transfer of
// the internet calls and the HTTP client, each through one libcurl multi
// handle. libcurl gives each multi handle (and each easy handle it
// performs on its own) a wake-up socket pair, so a multi handle per
// transfer or per worker would cost two descriptors beside each
// connection; here the process pays them once per engine, and a transfer
// in flight holds its connection alone.
//
// One thread at a time drives an engine's multi handle. A caller that
// waits for its transfer while no other thread drives drives it itself,
// on its own thread: a lone transfer costs no hand-over to another thread
// and back. A caller that finds the engine driven waits on its own parker,
// which the driving thread wakes when its transfer has news, and which a
// shutdown or a cancel wakes at once too; while any such caller waits, the
// engine's own thread takes the drive over from a caller whose wait ends.
//
// An engine's thread and its multi handle exist only while there is work:
// once no transfer has run on it for kMaxIdleAge (or at once after
// CloseTransferEngine) the thread frees the multi handle, its kept
// connections with it, and ends; the next transfer starts them again.
// Private to src/platform.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "TransferPool.h"
#include "Threads.h"

namespace vercano::platform::curlsupport {

// How many driving threads share the transfers: a quarter of the
// processors (at least one, at most kFewEngines), and one more for every
// kWorkersPerEngine live workers, up to one per processor and kMaxEngines. A driving thread
// competes for the processors with the workers it serves: a few of them
// among a thousand runnable workers get too small a share, and every
// worker waiting on them stalls. Each keeps as many connections, in use
// and idle together, as its share of the lent slots (MaxLentSlots) when
// all of them run, and at least kConnectionsAtLeast: the workers it drives
// keep the connections their transfers used when they all run at once
// (below it, each finished transfer would close its own), and all the
// driving threads together keep no more connections than transfers may
// run at once. Past it, a finished transfer closes the oldest idle one.
inline constexpr std::size_t kFewEngines = 4;
inline constexpr std::size_t kMaxEngines = 16;
inline constexpr std::size_t kWorkersPerEngine = 64;
inline constexpr std::size_t kConnectionsAtLeast = 2 * kWorkersPerEngine;

struct FlightState;

// A waiting caller's part in driving its engine: the drive itself, a wait
// on the thread that drives, or none (the engine holds no flight).
enum class TurnRole { Drives, Follows, Neither };

// One transfer handed to an engine. The easy handle stays the caller's (it
// must outlive the flight) but, from the start until the flight has
// finished or been stopped, libcurl calls its callbacks on whichever
// thread drives the engine: whatever they share with the caller is guarded
// by Lock(), and a callback that makes something ready for the caller
// calls Notify().
class Flight {
 public:
  // Hands easy over. Started() is false when the engine's thread or its
  // multi handle cannot be had (no memory, no descriptor, no thread).
  explicit Flight(CURL* easy);
  // Stops the transfer if it still runs.
  ~Flight();
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;

  bool Started() const { return started_; }

  // Takes the transfer back from the engine, aborting it if it has not
  // finished: once this returns, no callback of the easy handle runs any
  // more. Idempotent.
  void Stop();

  // Asks the engine to go on with a transfer a callback paused.
  void Resume();

  enum class Outcome { Finished, Ready, Stopped, TimedOut };
  // Blocks the calling thread until the transfer has finished, ready()
  // holds (tested under Lock()), halt() holds (tested too; a shutdown's or
  // a cancel's wake-up makes it be looked at) or the deadline has passed;
  // meanwhile the thread drives the engine if no other does.
  template <typename Ready, typename Halt>
  Outcome Wait(Ready ready, Halt halt, const detail::Parker::Deadline& deadline);

  // The transfer's result once it has finished (empty before, and after a
  // Stop that cut it).
  std::optional<CURLcode> Result() const;

  // Guards what the easy handle's callbacks share with the caller.
  std::mutex& Lock() const;
  // Wakes the caller's wait; from a callback, not under Lock().
  void Notify() const;

 private:
  // The waiting thread's part in driving the engine, for one wait: it
  // drives (Drives()) when no other thread does, else it is counted among
  // the callers that wait on the one that does, so that the drive is
  // handed on, not dropped, when that one's own wait ends.
  class Turn {
   public:
    Turn(FlightState& flight, detail::Parker& parker);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    bool Drives() const { return role_ == TurnRole::Drives; }
    // Drives(): waits for the engine's sockets, its timer, a caller's
    // request or a wake of the parker, up to the deadline; then lets
    // libcurl do what is due.
    void DriveOnce(const detail::Parker::Deadline& deadline);

   private:
    FlightState& flight_;
    detail::Parker& parker_;
    const TurnRole role_;
  };

  bool FinishedLocked() const;
  void WaitingOn(detail::Parker* parker);

  std::unique_ptr<FlightState> state_;
  bool started_ = false;
};

template <typename Ready, typename Halt>
Flight::Outcome Flight::Wait(Ready ready, Halt halt, const detail::Parker::Deadline& deadline) {
  detail::Parker& parker = detail::ThisThreadParker();
  WaitingOn(&parker);
  std::optional<Outcome> outcome;
  const auto news = [&] {
    const std::lock_guard guard(Lock());
    if (FinishedLocked()) outcome = Outcome::Finished;
    else if (ready()) outcome = Outcome::Ready;
    return outcome.has_value();
  };
  const auto halted = [&] {
    if (halt()) outcome = Outcome::Stopped;
    return outcome.has_value();
  };
  const auto settled = [&] { return news() || halted(); };
  if (settled()) return *outcome;
  Turn turn(*state_, parker);
  if (!turn.Drives()) {
    parker.ParkWhileBusy(deadline, settled);
    return outcome.value_or(Outcome::TimedOut);
  }
  // Looked at again once the turn is taken, since a change made before it
  // woke no poll. halt() is asked when a wake came, not after every round
  // of libcurl's timers.
  while (!news() && !(parker.TakeWake() && halted())) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
    turn.DriveOnce(deadline);
  }
  return outcome.value_or(Outcome::TimedOut);
}

// Frees the multi handle and its kept connections, and ends the driving
// thread, as soon as no transfer runs (at once when none does, in which
// case it also waits for the thread to end); from then on they go as soon
// as the transfers that start them again end. The application's shutdown
// calls it (through CloseKeptTransfers) once its workers have ended.
void CloseTransferEngine();

// What the engines hold now: for tests and benchmarks.
struct EngineCounts {
  std::size_t running = 0;  // engine threads (each with its multi handle)
  std::size_t flights = 0;
};
EngineCounts TransferEngineCounts();

}  // namespace vercano::platform::curlsupport
