// Kept libcurl handles for the internet calls and the HTTP client: a
// transfer borrows an easy handle and the multi handle that drives it from
// a process-wide pool and gives them back when it ends, so a worker's next
// transfer reuses them, and the connections the server kept alive with
// them, instead of opening new ones. Private to src/platform.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

namespace vercano::platform::curlsupport {

// How many idle slots the pool keeps (surplus ones are freed, with their
// connections): one for each live thread that has borrowed a slot, since
// each may come back for one as a thread with handles of its own would,
// but never fewer than kMinIdleSlots nor more than an eighth of the
// process's descriptor limit (an idle slot holds up to three: its wake-up
// pair and a connection). Also how many idle connections each slot keeps,
// and how long an idle slot or connection is kept before it is closed.
inline constexpr std::size_t kMinIdleSlots = 256;
inline constexpr std::size_t kDescriptorsPerIdleSlotShare = 8;
inline constexpr long kMaxConnectionsPerSlot = 2;
inline constexpr std::chrono::seconds kMaxIdleAge{30};
// How many slots are lent at once before a worker's transfer waits for one
// to come back (each lent slot holds its wake-up pair and a connection), and
// how long it waits at most before it goes on past the bound, so that
// threads waiting on each other can never deadlock here. A thread that
// already holds a slot, and the UI thread, never wait.
inline constexpr std::size_t kMaxLentSlots = 512;
inline constexpr std::chrono::milliseconds kMaxWaitForSlot{1000};

// An easy handle with the multi handle that drives it, and the multi
// handle's cache of kept-alive connections.
class TransferSlot;

// One slot lent for one transfer; given back, its options reset, when the
// lease goes. An empty lease when libcurl gives no handle (no memory).
class SlotLease {
 public:
  SlotLease();
  explicit SlotLease(std::unique_ptr<TransferSlot> slot);
  SlotLease(SlotLease&&) noexcept;
  SlotLease& operator=(SlotLease&&) noexcept;
  ~SlotLease();

  explicit operator bool() const { return slot_ != nullptr; }
  CURL* Easy() const;
  CURLM* Multi() const;

 private:
  void Release();

  std::unique_ptr<TransferSlot> slot_;
  std::thread::id taker_;  // counts the slot as held by that thread
};

// A slot from the pool (the most recently given back first: its
// connections are the likeliest to serve the next request), or a new one.
// The easy handle comes with signals off and the process-wide DNS and TLS
// session caches; every other option is the caller's to set. On a worker,
// raises EApplicationShutdown when the application shuts down while it
// waits for a slot.
SlotLease TakeTransferSlot();

// Frees the idle slots and their connections; slots given back from then
// on are freed too. The application's shutdown calls it once its workers
// have ended.
void CloseKeptTransfers();

// What the pool holds now: for tests and benchmarks.
struct PoolCounts {
  std::size_t idleSlots = 0;
  std::size_t liveSlots = 0;  // idle and lent
  std::size_t lentSlots = 0;
  std::size_t idleCap = 0;    // the most idle slots kept now
};
PoolCounts TransferPoolCounts();

}  // namespace vercano::platform::curlsupport
