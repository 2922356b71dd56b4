// What the fault, soak and shutdown tests share: a scenario run in a child
// process of its own, and the faults they put on the file system (a file
// that cannot be deleted or rewritten, a full disk).
//
// A scenario runs in a child because the application object is one per
// process and its shutdown cannot be undone: it is the only way to end a
// banner thread that retries its GET without end, and each child starts
// from a fresh application. The child reports its failed checks through a
// pipe; the parent turns each into a test failure. A child that crashes,
// hangs past its deadline, leaks (LeakSanitizer's exit code) or leaves a
// worker running fails the test too.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vercano/platform/Forms.h"
#include "support/Images.h"

namespace vercano::reliability {

using namespace std::chrono_literals;

// ------------------------------------------------------------ child runs

// The checks of a scenario running in the child. Each record goes down the
// pipe at once, so what was seen before a crash still reaches the parent.
class ChildChecks {
 public:
  explicit ChildChecks(int fd) : fd_(fd) {}

  // Records a failure unless ok; returns ok.
  bool Expect(bool ok, const std::string& what) {
    if (!ok) Send('F', what);
    return ok;
  }
  // The scenario cannot run here (the reason is shown as the skip).
  void Skip(const std::string& reason) { Send('S', reason); }
  // A line for the test's log.
  void Note(const std::string& text) { Send('N', text); }
  bool Failed() const { return failed_; }

 private:
  void Send(char kind, std::string text) {
    if (kind == 'F') failed_ = true;
    std::replace(text.begin(), text.end(), '\n', ' ');
    const std::string line = std::string(1, kind) + text + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + sent, line.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int fd_;
  bool failed_ = false;
};

struct ChildOutcome {
  std::vector<std::string> failures;
  std::vector<std::string> notes;
  std::optional<std::string> skipped;
  bool timedOut = false;
  int waitStatus = 0;
  // From the fork to the child's end, as the parent saw it.
  std::chrono::duration<double> elapsed{};

  bool ExitedZero() const { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0; }
  std::string Describe() const {
    if (timedOut) return "the child did not end within its deadline (killed)";
    if (WIFSIGNALED(waitStatus)) return "the child died of signal " + std::to_string(WTERMSIG(waitStatus));
    if (WIFEXITED(waitStatus)) return "the child exited with " + std::to_string(WEXITSTATUS(waitStatus));
    return "the child ended oddly";
  }
};

// How the child ends once its scenario has returned.
enum class ChildEnd {
  // The application is shut down (releasing every worker) and the child
  // checks that no worker is left, then exits normally (leak check).
  ShutDownThenExit,
  // The scenario ends the process itself; returning from it is a failure.
  ScenarioExits,
};

// Runs scenario in a forked child and waits for it at most deadline. The
// calling process must have no threads of its own (the tests that use this
// start none outside their children).
inline ChildOutcome RunInChild(const std::function<void(ChildChecks&)>& scenario,
                               std::chrono::seconds deadline = 120s,
                               ChildEnd end = ChildEnd::ShutDownThenExit) {
  ChildOutcome outcome;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.failures.push_back("pipe failed");
    return outcome;
  }
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    outcome.failures.push_back("fork failed");
    ::close(fds[0]);
    ::close(fds[1]);
    return outcome;
  }
  if (child == 0) {
    ::close(fds[0]);
    ChildChecks checks(fds[1]);
    try {
      scenario(checks);
    } catch (const std::exception& error) {
      checks.Expect(false, std::string("exception left the scenario: ") + error.what());
    } catch (...) {
      checks.Expect(false, "an exception of an unknown type left the scenario");
    }
    if (end == ChildEnd::ScenarioExits) {
      checks.Expect(false, "the scenario returned instead of ending the process");
      std::fflush(nullptr);
      ::_exit(3);
    }
    platform::Application->Shutdown(10s);
    checks.Expect(platform::Application->LiveThreadCount() == 0,
                  "workers still running after the application's shutdown: " +
                      std::to_string(platform::Application->LiveThreadCount()));
    ::close(fds[1]);
    std::exit(checks.Failed() ? 1 : 0);  // a normal exit, so the leak check runs
  }

  ::close(fds[1]);
  std::string received;
  const auto until = start + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timedOut = true;
      break;
    }
    pollfd watch{fds[0], POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  if (outcome.timedOut) ::kill(child, SIGKILL);
  // After EOF the child is exiting; the leak check may still take a moment.
  for (;;) {
    const pid_t done = ::waitpid(child, &outcome.waitStatus, outcome.timedOut ? 0 : WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > until + 30s) {
      outcome.timedOut = true;
      ::kill(child, SIGKILL);
    }
    std::this_thread::sleep_for(5ms);
  }
  outcome.elapsed = std::chrono::steady_clock::now() - start;

  std::istringstream lines(received);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const std::string text = line.substr(1);
    if (line[0] == 'F') outcome.failures.push_back(text);
    if (line[0] == 'S') outcome.skipped = text;
    if (line[0] == 'N') outcome.notes.push_back(text);
  }
  return outcome;
}

// ------------------------------------------------------------ file system

inline std::optional<std::string> ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline bool RunningAsRoot() { return ::geteuid() == 0; }

// Makes a file that can be neither deleted nor opened for writing, for as
// long as the object lives. As root (whom permissions do not stop) the
// file is marked immutable; otherwise the file and its directory lose their
// write permission. Failed() tells why it could not be done.
class UnwritableFile {
 public:
  explicit UnwritableFile(std::filesystem::path file) : file_(std::move(file)) {
    if (RunningAsRoot()) {
      const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      int flags = 0;
      if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        reason_ = "cannot read the file's attributes: " + std::string(std::strerror(errno));
      } else {
        flags |= FS_IMMUTABLE_FL;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) {
          immutable_ = true;
        } else {
          reason_ = "this file system cannot mark a file immutable (needed as root): " +
                    std::string(std::strerror(errno));
        }
      }
      if (fd >= 0) ::close(fd);
    } else {
      dirMode_ = std::filesystem::status(file_.parent_path()).permissions();
      std::filesystem::permissions(file_, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::group_read |
                                              std::filesystem::perms::others_read);
      std::filesystem::permissions(file_.parent_path(),
                                   *dirMode_ & ~(std::filesystem::perms::owner_write |
                                                std::filesystem::perms::group_write |
                                                std::filesystem::perms::others_write));
    }
  }
  UnwritableFile(const UnwritableFile&) = delete;
  UnwritableFile& operator=(const UnwritableFile&) = delete;
  ~UnwritableFile() {
    if (immutable_) {
      const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    } else if (dirMode_) {
      std::error_code ignored;
      std::filesystem::permissions(file_.parent_path(), *dirMode_, ignored);
      std::filesystem::permissions(file_, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write,
                                   ignored);
    }
  }
  std::optional<std::string> Failed() const { return reason_; }

 private:
  std::filesystem::path file_;
  bool immutable_ = false;
  std::optional<std::filesystem::perms> dirMode_;
  std::optional<std::string> reason_;
};

// A full disk: a tmpfs of a few kilobytes mounted on a directory. Only root
// can mount; the mount is made in a mount namespace of the calling process
// (a child), so it goes with the process whatever happens. Use in a child
// only.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& where, std::size_t kilobytes) : where_(where) {
    if (!RunningAsRoot()) {
      reason_ = "a full disk needs a tmpfs mount, which needs root";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reason_ = "cannot make a private mount namespace: " + std::string(std::strerror(errno));
      return;
    }
    std::filesystem::create_directories(where_);
    const std::string options = "size=" + std::to_string(kilobytes) + "k";
    if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      reason_ = "cannot mount a tmpfs: " + std::string(std::strerror(errno));
      return;
    }
    mounted_ = true;
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  std::optional<std::string> Failed() const { return reason_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  std::optional<std::string> reason_;
};

// ------------------------------------------------------------ images

using testsupport::Gif;

// Scales a soak count by VERCANO_SOAK_SCALE (a fraction such as 0.1 for the
// sanitizer builds in CI; 1 when unset), never below 1.
inline int SoakCount(int full) {
  const char* scale = std::getenv("VERCANO_SOAK_SCALE");
  if (scale == nullptr || *scale == '\0') return full;
  char* end = nullptr;
  const double factor = std::strtod(scale, &end);
  if (end == scale || factor <= 0) return full;
  return std::max(1, static_cast<int>(full * factor));
}

}  // namespace vercano::reliability
