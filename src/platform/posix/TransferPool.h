// Kept libcurl easy handles for the internet calls and the HTTP client: a
// transfer borrows one from a process-wide pool and gives it back when it
// ends, so a worker's next transfer reuses it instead of making a new one.
// The connections the server kept alive stay with the multi handle that
// drives every transfer (TransferEngine.h). Private to src/platform.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

namespace vercano::platform::curlsupport {

// How many idle slots the pool keeps (surplus ones are freed), and how long
// an idle slot or connection is kept before it is freed or closed.
inline constexpr std::size_t kMaxIdleSlots = 256;
inline constexpr std::chrono::seconds kMaxIdleAge{30};
// How many slots are lent at once before a worker's transfer waits for one
// to come back: each lent slot may hold a connection and its caller a
// file, so a third of the process's descriptor limit, and never fewer than
// kMinLentSlots. And how long a worker waits at most before it goes on past
// the bound, so that threads waiting on each other can never deadlock
// here. A thread that already holds a slot, and the UI thread, never wait.
inline constexpr std::size_t kMinLentSlots = 512;
std::size_t MaxLentSlots();
inline constexpr std::chrono::milliseconds kMaxWaitForSlot{1000};

// An easy handle kept between transfers.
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

// Frees the idle slots and the kept connections; slots given back from
// then on are freed too. The application's shutdown calls it once its
// workers have ended.
void CloseKeptTransfers();

// What the pool holds now: for tests and benchmarks.
struct PoolCounts {
  std::size_t idleSlots = 0;
  std::size_t liveSlots = 0;  // idle and lent
  std::size_t lentSlots = 0;
};
PoolCounts TransferPoolCounts();

}  // namespace vercano::platform::curlsupport
