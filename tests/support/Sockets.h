// Stream sockets for the test fixtures, on POSIX sockets or Winsock: the
// few calls the loopback server makes, with one meaning on both.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <string>
#include <utility>

namespace vercano::testsupport::sockets {

#if defined(_WIN32)
using Native = SOCKET;
inline constexpr Native kInvalid = INVALID_SOCKET;
#else
using Native = int;
inline constexpr Native kInvalid = -1;
#endif

void Close(Native socket);
// A TCP socket that no child process inherits; kInvalid on failure.
Native NewStreamSocket();
// The same, never blocking (on Windows every socket of the fixture is so).
Native NewNonBlockingSocket();
// Lets a listener bind its port again at once after a restart. Nothing on
// Windows, where the same option would let another socket take a port
// that is bound.
void AllowQuickRebind(Native socket);
// The next connection on listener; kInvalid when none.
Native Accept(Native listener);
// Whether the last call failed only because it would have blocked or was
// interrupted.
bool ShouldRetry();
// The last call's error, as text.
std::string LastError();
// poll(2); -1 on failure.
int Poll(pollfd* fds, std::size_t count, int timeoutMs);
// Send and receive without blocking (and without SIGPIPE); the count, or
// -1 (ShouldRetry tells whether to try again).
long Send(Native socket, const char* data, std::size_t length);
long Receive(Native socket, char* buffer, std::size_t length);
void ShutdownWrite(Native socket);
// Sends each piece at once (TCP_NODELAY).
void SendAtOnce(Native socket);
// The next close resets the connection instead of ending it in order.
void ResetOnClose(Native socket);
// Two connected ends: a byte written with Wake to the second makes the
// first readable for good (nobody reads it).
std::pair<Native, Native> WakePair();
void Wake(Native writeEnd);

}  // namespace vercano::testsupport::sockets
