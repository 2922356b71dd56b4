// A file descriptor that closes with its owner, and a pipe as two of them:
// what the demo and the package check both hold.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <utility>

namespace vercano::tools {

// One file descriptor, closed with its owner or earlier by Close; -1 when
// it holds none.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  ~FileDescriptor() { Close(); }

  int get() const { return fd_; }
  // Before the owner ends: a forked child drops the pipe ends it does not
  // use, so that the reader sees the end of the data.
  void Close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Hands the descriptor to an owner that closes it itself.
  int Release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

// A new pipe, made by pipe2 with flags. The caller passes them, since the
// programs differ: the demo's ends must never block (O_NONBLOCK), the
// package check's must. Empty when pipe2 fails, with errno set: each
// program words that failure itself.
inline std::optional<Pipe> OpenPipe(int flags) {
  int ends[2];
  if (::pipe2(ends, flags) != 0) return std::nullopt;
  return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

}  // namespace vercano::tools
