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

namespace vercano::platform::curlsupport {

// How many idle slots the pool keeps (surplus ones are freed, with their
// connections), how many idle connections each keeps, and how long an idle
// slot or connection is kept before it is closed.
inline constexpr std::size_t kMaxIdleSlots = 256;
inline constexpr long kMaxConnectionsPerSlot = 2;
inline constexpr std::chrono::seconds kMaxIdleAge{30};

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
  std::unique_ptr<TransferSlot> slot_;
};

// A slot from the pool (the most recently given back first: its
// connections are the likeliest to serve the next request), or a new one.
// The easy handle comes with signals off and the process-wide DNS and TLS
// session caches; every other option is the caller's to set.
SlotLease TakeTransferSlot();

// Frees the idle slots and their connections; slots given back from then
// on are freed too. The application's shutdown calls it once its workers
// have ended.
void CloseKeptTransfers();

// What the pool holds now: for tests and benchmarks.
struct PoolCounts {
  std::size_t idleSlots = 0;
  std::size_t liveSlots = 0;  // idle and lent
};
PoolCounts TransferPoolCounts();

}  // namespace vercano::platform::curlsupport
