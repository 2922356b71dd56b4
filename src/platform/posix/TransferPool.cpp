#include "TransferPool.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "CurlSupport.h"
#include "NeverDestroyed.h"
#include "TransferEngine.h"
#include "Threads.h"

namespace vercano::platform::curlsupport {

class TransferSlot {
 public:
  explicit TransferSlot(EasyHandle easy) : easy_(std::move(easy)) {}
  CURL* Easy() const { return easy_.get(); }
  std::chrono::steady_clock::time_point idleSince;

 private:
  EasyHandle easy_;
};

namespace {

// The DNS and TLS session caches every slot's easy handle shares, with a
// lock for each kind of data libcurl locks. The connections are the
// driving multi handle's.
class SharedCaches {
 public:
  SharedCaches() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    if (curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }
  SharedCaches(const SharedCaches&) = delete;
  SharedCaches& operator=(const SharedCaches&) = delete;
  // Only once no easy handle uses the share any more.
  ~SharedCaches() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  CURLSH* get() const { return share_; }

 private:
  static std::mutex& LockFor(void* self, curl_lock_data data) {
    auto& locks = static_cast<SharedCaches*>(self)->locks_;
    const auto index = static_cast<std::size_t>(data);
    return locks[index < locks.size() ? index : 0];
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    LockFor(self, data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { LockFor(self, data).unlock(); }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// Options a slot's easy handle has whoever borrows it.
bool PrepareEasy(CURL* easy, CURLSH* share) {
  if (curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) != CURLE_OK) return false;
  return share == nullptr || curl_easy_setopt(easy, CURLOPT_SHARE, share) == CURLE_OK;
}

class Pool {
 public:
  std::unique_ptr<TransferSlot> Take(bool mayWait) {
    std::vector<std::unique_ptr<TransferSlot>> expired;
    std::unique_ptr<TransferSlot> kept;
    CURLSH* share = nullptr;
    {
      std::unique_lock guard(lock_);
      if (mayWait) WaitForRoom(guard);
      ++lent_;
      // Two slots may have come back while the first in line slept.
      WakeFirstLocked();
      TakeExpired(expired);
      if (!idle_.empty()) {
        kept = std::move(idle_.back());
        idle_.pop_back();
      } else {
        if (!caches_) caches_ = std::make_unique<SharedCaches>();
        share = caches_->get();
        ++live_;
      }
    }
    for (auto& old : expired) Forget(std::move(old));
    if (kept) return kept;
    std::unique_ptr<TransferSlot> slot = MakeSlot(share);
    if (!slot) {
      Returned();
      Forget(nullptr);
    }
    return slot;
  }

  void GiveBack(std::unique_ptr<TransferSlot> slot) {
    // Whatever the last borrower set (address, headers, callbacks, proxy)
    // goes. The reset turns signals back on, which the handle must not
    // have even when it is freed below: its cleanup would then set
    // SIGPIPE's action twice, and each change walks every thread of the
    // process under the signal lock.
    curl_easy_reset(slot->Easy());
    curl_easy_setopt(slot->Easy(), CURLOPT_NOSIGNAL, 1L);
    Returned();
    std::vector<std::unique_ptr<TransferSlot>> expired;
    {
      std::lock_guard guard(lock_);
      TakeExpired(expired);
      const bool keep = !closed_ && idle_.size() < kMaxIdleSlots &&
                        PrepareEasy(slot->Easy(), caches_ ? caches_->get() : nullptr);
      if (keep) {
        slot->idleSince = std::chrono::steady_clock::now();
        idle_.push_back(std::move(slot));
      }
    }
    if (slot) Forget(std::move(slot));
    for (auto& old : expired) Forget(std::move(old));
  }

  void Close() {
    std::vector<std::unique_ptr<TransferSlot>> idle;
    {
      std::lock_guard guard(lock_);
      closed_ = true;
      idle.swap(idle_);
    }
    for (auto& slot : idle) Forget(std::move(slot));
  }

  PoolCounts Counts() {
    std::lock_guard guard(lock_);
    return {idle_.size(), live_, lent_};
  }

 private:
  // Under the lock: waits while the bound of lent slots is reached, for at
  // most kMaxWaitForSlot, on the thread's own parker, which a returning
  // slot (for the first in line) or the shutdown wakes; on a worker, raises
  // EApplicationShutdown once the application shuts down. A slot that
  // comes back is not reserved for the one it wakes: the thread that gave
  // it back usually wants one again at once (the image request follows the
  // CGI request), and making it queue would chain every cycle to another
  // thread's wake-up. The one woken finds the room gone then and waits on,
  // first in line still.
  void WaitForRoom(std::unique_lock<std::mutex>& guard) {
    if (lent_ < maxLent_) return;
    detail::Parker& parker = detail::ThisThreadParker();
    waiting_.push_back(&parker);
    const auto until = std::chrono::steady_clock::now() + kMaxWaitForSlot;
    while (lent_ >= maxLent_ && !detail::ShutdownStarted()) {
      guard.unlock();
      parker.ParkWhileBusy(until, [this, &parker] {
        return roomFor_.load() == &parker || detail::ShutdownStarted();
      });
      guard.lock();
      if (roomFor_.load() == &parker) roomFor_.store(nullptr);
      if (std::chrono::steady_clock::now() >= until) break;
    }
    std::erase(waiting_, &parker);
    if (detail::ShutdownStarted()) {
      WakeFirstLocked();  // the room it might have had goes to the next
      guard.unlock();
      detail::ThrowIfShutDownOnWorker();
      guard.lock();
    }
  }

  // Under the lock: tells the first in line there may be room.
  void WakeFirstLocked() {
    if (waiting_.empty() || lent_ >= maxLent_) return;
    detail::Parker* const first = waiting_.front();
    roomFor_.store(first);
    first->Unpark();
  }

  void Returned() {
    std::lock_guard guard(lock_);
    --lent_;
    WakeFirstLocked();
  }

  static std::unique_ptr<TransferSlot> MakeSlot(CURLSH* share) {
    EasyHandle easy = NewEasyHandle();
    if (!easy || !PrepareEasy(easy.get(), share)) return nullptr;
    return std::make_unique<TransferSlot>(std::move(easy));
  }

  // Under the lock: the idle slots kept too long, oldest first in idle_.
  void TakeExpired(std::vector<std::unique_ptr<TransferSlot>>& expired) {
    const auto oldest = std::chrono::steady_clock::now() - kMaxIdleAge;
    std::size_t count = 0;
    while (count < idle_.size() && idle_[count]->idleSince < oldest) ++count;
    if (count == 0) return;
    for (std::size_t i = 0; i < count; ++i) expired.push_back(std::move(idle_[i]));
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(count));
  }

  // Frees a slot (null: one that could not be made) outside the lock; the
  // shared caches go with the last slot once the pool is closed.
  void Forget(std::unique_ptr<TransferSlot> slot) {
    slot.reset();
    std::unique_ptr<SharedCaches> unused;
    {
      std::lock_guard guard(lock_);
      --live_;
      if (closed_ && live_ == 0) unused = std::move(caches_);
    }
  }

  std::mutex lock_;
  const std::size_t maxLent_ = MaxLentSlots();
  std::size_t lent_ = 0;
  // The workers waiting for a lent slot, first come first, and the one
  // last told there may be room (read by its wait without the lock).
  std::deque<detail::Parker*> waiting_;
  std::atomic<detail::Parker*> roomFor_{nullptr};
  std::vector<std::unique_ptr<TransferSlot>> idle_;  // given back last at the end
  std::unique_ptr<SharedCaches> caches_;
  std::size_t live_ = 0;
  bool closed_ = false;
};

Pool& ThePool() {
  // Never destroyed: a worker may still give a slot back while the
  // process exits.
  static detail::NeverDestroyed<Pool> pool;
  return pool.get();
}

}  // namespace

std::size_t MaxLentSlots() {
  static const std::size_t bound = [] {
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) {
      return kMinLentSlots;
    }
    return std::max(kMinLentSlots, static_cast<std::size_t>(descriptors.rlim_cur / 3));
  }();
  return bound;
}

CURL* SlotLease::Easy() const { return slot_->Easy(); }

namespace {
// Slots the calling thread took and still holds (a slot given back on
// another thread stays counted: its taker then never waits, which is safe).
thread_local int heldByThisThread = 0;
}  // namespace

SlotLease::SlotLease() = default;

SlotLease::SlotLease(std::unique_ptr<TransferSlot> slot) : slot_(std::move(slot)) {
  if (slot_) {
    taker_ = std::this_thread::get_id();
    ++heldByThisThread;
  }
}

SlotLease::SlotLease(SlotLease&& other) noexcept
    : slot_(std::move(other.slot_)), taker_(std::exchange(other.taker_, {})) {}

SlotLease& SlotLease::operator=(SlotLease&& other) noexcept {
  if (this != &other) {
    Release();
    slot_ = std::move(other.slot_);
    taker_ = std::exchange(other.taker_, {});
  }
  return *this;
}

SlotLease::~SlotLease() { Release(); }

void SlotLease::Release() {
  if (!slot_) return;
  if (taker_ == std::this_thread::get_id()) --heldByThisThread;
  taker_ = {};
  ThePool().GiveBack(std::move(slot_));
}

SlotLease TakeTransferSlot() {
  const bool mayWait = heldByThisThread == 0 && detail::OnWorker();
  return SlotLease(ThePool().Take(mayWait));
}

void CloseKeptTransfers() {
  ThePool().Close();
  CloseTransferEngine();
}

PoolCounts TransferPoolCounts() { return ThePool().Counts(); }

}  // namespace vercano::platform::curlsupport
