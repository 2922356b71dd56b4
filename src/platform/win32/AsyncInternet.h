// Internal to the Win32 backend: one web request on WinINet in
// asynchronous mode, shared by the internet calls and the HTTP client.
//
// Every wait is ours, in short slices, with our own deadlines: a blocking
// WinINet read whose server goes silent may never return (Wine's does
// not, even with a receive time-out), and a worker must be able to leave
// any wait when the application shuts down.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TransferFailures.h"
#include "Threads.h"
#include "vercano/platform/Transfer.h"
#include "vercano/platform/Windows.h"

namespace vercano::platform::win32 {

// How a session reaches the servers.
struct TAccess {
  std::optional<std::string> agent;  // none: WinINet's own
  DWORD accessType = 0;              // the layer's INTERNET_OPEN_TYPE_*
  std::string proxy;
  std::string proxyBypass;
};

// Whether a request sends the user name and password its address carries.
// Only the addresses the host gave send them (as HTTP Basic, to that
// address's own server alone); an address a server's reply gave has them
// dropped.
enum class TCredentials { Send, Drop };

// An auto-reset event handle, kept for a later one when it goes (it may
// then be set: its user tells its own signals apart).
class EventHandle {
 public:
  EventHandle();
  ~EventHandle();
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  void* get() const { return handle_; }

 private:
  void* handle_;
};

class InternetSession;

class AsyncRequest {
 public:
  // Called every slice of every wait; may raise to leave the wait (the
  // application's shutdown, a caller's cancel).
  using Interrupt = std::function<void()>;

  AsyncRequest(TAccess access, TTransferLimits limits, Interrupt interrupt);
  ~AsyncRequest();
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;

  // Sends the GET and waits for the final reply's headers, following
  // redirects over http and https. The address's credentials go, when
  // credentials says so, to its own server alone; an address a redirect
  // names with credentials is followed only when the address had its own
  // (which then stand in for them), and sends none of its own.
  // headers: extra request lines separated by CR LF. reload: never from a
  // cache. False when nothing can be read; FailureWords() tells why.
  bool Open(std::string_view address, std::string_view headers, bool reload,
            TCredentials credentials);

  // The final reply's status, and its declared body length if it has one.
  int Status() const { return status_; }
  std::optional<unsigned long long> DeclaredLength() const;

  // Reads until size bytes are in buffer or the body has ended; count
  // tells how many. False when the transfer broke or ran past its bounds
  // (the bytes read before that are counted).
  bool Read(void* buffer, std::size_t size, std::size_t& count);

  // Why the request gave nothing or stopped, in the shared wording
  // ("connection refused", "no data for 30 s").
  std::string FailureWords() const;

  // Makes the pending wait look at the interrupt at once rather than at
  // the end of its slice. Any thread, while the request lives.
  void Wake();

 private:
  struct Completion;
  using Clock = std::chrono::steady_clock;

  bool OpenOne(const std::string& address, std::string_view headers, bool reload,
               const std::string& authorization);
  bool Fail(detail::TTransferFault fault);
  // Waits for the pending call to complete within the transfer's bounds:
  // for a completion past completionsBefore, the count when it was made.
  // False (FailureWords() tells which bound) when it did not.
  bool AwaitCompletion(unsigned completionsBefore);
  // Waits until bytes of the body have arrived or it has ended, and tells
  // how many have (0: the end). False when the wait ran past a bound or
  // the transfer broke.
  bool Arrived(DWORD& available);
  // Reads up to size bytes into the completion record's buffer; got tells
  // how many. Asked for no more than has arrived, it is served at once.
  bool ReadPiece(DWORD size, DWORD& got);
  void CloseRequest();
  Clock::time_point TransferDeadline() const;

  TAccess access_;
  TTransferLimits limits_;
  Interrupt interrupt_;
  Completion* completion_;  // freed once WinINet has let go of it
  // The kept internet handle the request is opened on.
  std::shared_ptr<InternetSession> session_;
  void* request_ = nullptr;
  int status_ = 0;
  std::optional<unsigned long long> declared_;  // the final reply's body length
  unsigned long long received_ = 0;
  // Bytes read ahead into the completion record's buffer, not yet handed
  // to a reader: [aheadStart_, aheadEnd_).
  std::size_t aheadStart_ = 0;
  std::size_t aheadEnd_ = 0;
  std::optional<detail::TTransferFault> failure_;
  // Set by the caller's Wake and by the application's shutdown: the wait
  // then looks at the interrupt at once.
  EventHandle wake_;
  detail::ShutdownWake shutdownWake_;
  // The completion count before the call last waited for, which may
  // still be pending.
  unsigned pendingFrom_ = 0;
  // WinINet did not confirm a handle's end: the completion record stays.
  bool unreleased_ = false;
  bool openPending_ = false;  // the pending call, if any, is an open
  Clock::time_point started_;
  Clock::time_point hopStarted_;  // the current request of a redirect chain
  // The stall and low-speed rules count only the time spent waiting in
  // this request's calls: a reader's own pause is no stall.
  Clock::duration waitedSinceByte_{};
  Clock::duration windowWaited_{};
  unsigned long long windowBytes_ = 0;
};

// Closes the kept events; from then on none is kept. The application's
// shutdown calls it once its workers have ended.
void CloseSpareEvents();

}  // namespace vercano::platform::win32
