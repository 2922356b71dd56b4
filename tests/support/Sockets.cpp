#include "support/Sockets.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vercano::testsupport::sockets {

#if defined(_WIN32)

namespace {

void StartWinsock() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
}

// Winsock's sends and receives have no per-call non-blocking flag: every
// socket of the fixture is non-blocking instead.
void MakeNonBlocking(Native socket) {
  u_long yes = 1;
  ioctlsocket(socket, FIONBIO, &yes);
}

}  // namespace

void Close(Native socket) { closesocket(socket); }

Native NewStreamSocket() {
  StartWinsock();
  const Native made = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (made != kInvalid) MakeNonBlocking(made);
  return made;
}

Native NewNonBlockingSocket() { return NewStreamSocket(); }

void AllowQuickRebind(Native) {}

Native Accept(Native listener) {
  const Native accepted = accept(listener, nullptr, nullptr);
  if (accepted != kInvalid) MakeNonBlocking(accepted);
  return accepted;
}

bool ShouldRetry() {
  const int error = WSAGetLastError();
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

std::string LastError() { return "Winsock error " + std::to_string(WSAGetLastError()); }

int Poll(pollfd* fds, std::size_t count, int timeoutMs) {
  return WSAPoll(fds, static_cast<ULONG>(count), timeoutMs);
}

long Send(Native socket, const char* data, std::size_t length) {
  return send(socket, data, static_cast<int>(length), 0);
}

long Receive(Native socket, char* buffer, std::size_t length) {
  return recv(socket, buffer, static_cast<int>(length), 0);
}

void ShutdownWrite(Native socket) { shutdown(socket, SD_SEND); }

void SendAtOnce(Native socket) {
  const BOOL yes = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void ResetOnClose(Native socket) {
  linger hard{1, 0};
  setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

// Winsock has no pipe that polls: a connected pair on the loopback
// interface instead.
std::pair<Native, Native> WakePair() {
  const Native listener = NewStreamSocket();
  if (listener == kInvalid) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Close(listener);
    throw std::runtime_error("cannot make the wake pair: " + LastError());
  }
  const Native writeEnd = NewStreamSocket();
  connect(writeEnd, reinterpret_cast<const sockaddr*>(&address), sizeof address);  // in progress
  pollfd ready{listener, POLLIN, 0};
  Native readEnd = kInvalid;
  if (Poll(&ready, 1, 10000) == 1) readEnd = Accept(listener);
  Close(listener);
  pollfd connected{writeEnd, POLLOUT, 0};
  if (readEnd == kInvalid || Poll(&connected, 1, 10000) != 1) {
    Close(writeEnd);
    if (readEnd != kInvalid) Close(readEnd);
    throw std::runtime_error("cannot make the wake pair: " + LastError());
  }
  return {readEnd, writeEnd};
}

void Wake(Native writeEnd) {
  const char byte = 1;
  send(writeEnd, &byte, 1, 0);
}

#else

void Close(Native socket) { ::close(socket); }

Native NewStreamSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

Native NewNonBlockingSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

void AllowQuickRebind(Native socket) {
  const int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

Native Accept(Native listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

bool ShouldRetry() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

std::string LastError() { return std::strerror(errno); }

int Poll(pollfd* fds, std::size_t count, int timeoutMs) {
  for (;;) {
    const int ready = ::poll(fds, count, timeoutMs);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

long Send(Native socket, const char* data, std::size_t length) {
  return ::send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

long Receive(Native socket, char* buffer, std::size_t length) {
  return ::recv(socket, buffer, length, MSG_DONTWAIT);
}

void ShutdownWrite(Native socket) { ::shutdown(socket, SHUT_WR); }

void SendAtOnce(Native socket) {
  const int yes = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void ResetOnClose(Native socket) {
  linger hard{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

std::pair<Native, Native> WakePair() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {ends[0], ends[1]};
}

void Wake(Native writeEnd) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
}

#endif

}  // namespace vercano::testsupport::sockets
