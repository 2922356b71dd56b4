/*
 * Offers the WinSock calls for start-up, host names and IPv4 address text on top of the system's
 * own lookups. A shared atomic count of open start-ups gates both name calls, which fail while it
 * is zero. They fetch their data through a source a test may replace, or else through the system.
 * Results returned by pointer live in per-thread storage, which the thread's next call of the same
 * function overwrites.
 */
#include "vercano/platform/WinSock.h"
#include "testing/WinSockHooks.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "NeverDestroyed.h"
#include "ThreadOwned.h"
#include "SystemCalls.h"

namespace vercano::platform {
namespace {

constexpr int kSocketError = -1;
constexpr int kVersionNotSupported = 10092;
constexpr int kBadPointer = 10014;
// The major version is in the low byte, the minor in the high one.
constexpr WORD kHighestVersion = 0x0202;
constexpr short kInternetFamily = 2;  // AF_INET

// Start-ups not yet matched by a clean-up, and the two running totals.
std::atomic<int> outstanding{0};
// These only grow, and count successful calls alone.
std::atomic<int> startups{0};
std::atomic<int> cleanups{0};

// Where names and addresses come from; replaced by tests.
struct Sources {
  std::mutex mutex;
  THostNameSource hostName;
  TResolver resolver;
};

Sources& sources() {
  // Never destroyed: a worker may look up an address while the process
  // exits.
  static detail::NeverDestroyed<Sources> instance;
  return instance.get();
}

// The source is copied under the lock and called outside it, so a slow one holds nobody up and one
// that calls a setter does not deadlock. A replaced source may therefore still be running after
// the setter returns.
std::optional<std::string> HostName() {
  THostNameSource source;
  {
    std::lock_guard lock(sources().mutex);
    source = sources().hostName;
  }
  return source ? source() : detail::SystemHostName();
}

std::optional<std::vector<IN_ADDR>> Resolve(const std::string& name) {
  TResolver resolver;
  {
    std::lock_guard lock(sources().mutex);
    resolver = sources().resolver;
  }
  return resolver ? resolver(name) : detail::SystemResolve(name);
}

// The entry gethostbyname hands out, one per thread, rebuilt on each call.
struct HostEntryStorage {
  std::vector<char> name;
  std::vector<IN_ADDR> addresses;
  std::vector<char*> addressPointers;
  // An alias list of just its terminating null, hence empty.
  char* noAliases[1] = {nullptr};
  HOSTENT entry;
};

bool Started() { return outstanding.load() > 0; }

}  // namespace

int WSAStartup(WORD versionRequested, WSADATA* data) {
  if (data == nullptr) return kBadPointer;
  const WORD major = versionRequested & 0xFF;
  if (major == 0) return kVersionNotSupported;
  data->wVersion = std::min<WORD>(versionRequested, kHighestVersion);
  data->wHighVersion = kHighestVersion;
  ++outstanding;
  ++startups;
  return 0;
}

int WSACleanup() {
  int current = outstanding.load();
  do {
    // A failed exchange reloads current, so this test runs again before each attempt and the count
    // never drops below zero. If two threads clean up at a count of 1, one succeeds and the other
    // sees 0 and fails.
    if (current <= 0) return kSocketError;
  } while (!outstanding.compare_exchange_weak(current, current - 1));
  ++cleanups;
  return 0;
}

int gethostname(char* name, int nameLength) {
  if (name == nullptr || nameLength <= 0 || !Started()) return kSocketError;
  const std::optional<std::string> host = HostName();
  // A name that does not fit with its terminating null is refused, not cut short: "host" needs a
  // nameLength of 5.
  if (!host || host->size() + 1 > static_cast<std::size_t>(nameLength)) return kSocketError;
  std::memcpy(name, host->c_str(), host->size() + 1);
  return 0;
}

HOSTENT* gethostbyname(const char* name) {
  if (name == nullptr || !Started()) return nullptr;
  std::optional<std::vector<IN_ADDR>> addresses = Resolve(name);
  if (!addresses) return nullptr;

  // Reached only after a successful lookup, so a failed one leaves the thread's previous entry
  // intact.
  HostEntryStorage& storage = detail::ThreadOwned<HostEntryStorage>();
  storage.name.assign(name, name + std::strlen(name) + 1);
  storage.addresses = std::move(*addresses);
  storage.addressPointers.clear();
  // The pointers lead into storage.addresses itself, so the vector must have its final content
  // first and the loop must go by reference.
  for (IN_ADDR& address : storage.addresses) {
    storage.addressPointers.push_back(reinterpret_cast<char*>(&address.s_addr));
  }
  storage.addressPointers.push_back(nullptr);
  storage.entry.h_name = storage.name.data();
  storage.entry.h_aliases = storage.noAliases;
  storage.entry.h_addrtype = kInternetFamily;
  storage.entry.h_length = 4;
  storage.entry.h_addr_list = storage.addressPointers.data();
  return &storage.entry;
}

char* inet_ntoa(IN_ADDR address) {
  thread_local char text[16];
  unsigned char bytes[4];
  std::memcpy(bytes, &address.s_addr, sizeof bytes);  // network order: first octet first
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

int WinSockStartupCount() { return startups.load(); }
int WinSockCleanupCount() { return cleanups.load(); }

// An empty source brings the system's own host name back.
void SetHostNameSource(THostNameSource source) {
  std::lock_guard lock(sources().mutex);
  sources().hostName = std::move(source);
}

void SetResolver(TResolver resolver) {
  std::lock_guard lock(sources().mutex);
  sources().resolver = std::move(resolver);
}

}  // namespace vercano::platform
