/*
 * Starts an Xvfb server for the test process and points the environment at it and at a fresh
 * directory tree. The constructor finds the program on PATH, makes the directories, starts the
 * server and only then sets the variables, which must happen before GTK or WebKit reads them. The
 * destructor stops and reaps the server before it deletes the tree. The variables are not restored
 * afterwards.
 */
#include "support/DisplaySession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vercano::gtktest {
namespace {

namespace fs = std::filesystem;

constexpr auto kStartDeadline = std::chrono::seconds(20);

std::string FindServer() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // The last entry has no colon, so the end is clamped to the string's size; npos + 1 would wrap
    // to 0 and repeat the search for ever. For "/usr/bin:/bin" the entries are 0 to 8 and 9 to 13,
    // then start is 14 and the loop ends.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// Starts Xvfb on a display it picks itself and waits until it says, on a
// pipe, which one it took (it writes the number once it accepts
// connections). No signal is involved, so no thread of this process can be
// hit by one. The pid and the display number, or a pid of -1.
struct StartedServer {
  // Stays -1 unless a complete display number was read.
  pid_t pid = -1;
  std::string number;
};

StartedServer StartServer(const std::string& program) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  const int readEnd = ends[0];
  const int writeEnd = ends[1];
  const pid_t child = ::fork();
  if (child == 0) {
    // The number goes to descriptor 3, the one end that survives the exec.
    if (writeEnd == 3) {
      // When the pipe already sits on 3, dup2 would change nothing and leave close-on-exec set, so
      // the flag is cleared by hand. In the other case the copy made by dup2 comes without it.
      if (::fcntl(3, F_SETFD, 0) != 0) ::_exit(127);
    } else if (::dup2(writeEnd, 3) < 0) {
      ::_exit(127);
    }
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    ::execl(program.c_str(), program.c_str(), "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten",
            "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(writeEnd);
  StartedServer started;
  if (child > 0) {
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    std::string line;
    for (;;) {
      // The time left is worked out anew each round, so interrupted calls and partial reads do not
      // stretch the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{readEnd, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) break;
      char buffer[32];
      const ssize_t got = ::read(readEnd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // End of file can be seen only because the parent closed its own write end after the fork.
      if (got <= 0) break;  // the server ended without a display
      // The number may arrive in pieces, so the text is collected until a newline completes it.
      line.append(buffer, static_cast<std::size_t>(got));
      if (line.find('\n') != std::string::npos) break;
    }
    const std::size_t end = line.find('\n');
    // Only digits before the newline count: "99\n" gives end 2 and display "99", while a lone
    // newline or other text is refused and the child is killed and reaped.
    if (end != std::string::npos && end > 0 && line.find_first_not_of("0123456789") == end) {
      started = {child, line.substr(0, end)};
    } else {
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
    }
  }
  ::close(readEnd);
  return started;
}

void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace

bool DisplaySession::ServerInstalled() { return !FindServer().empty(); }

DisplaySession::DisplaySession() {
  const std::string program = FindServer();
  if (program.empty()) throw std::runtime_error("Xvfb is not installed");

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vercano-gtk-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
  root_ = pattern;
  for (const char* dir : {"runtime", "config", "data", "cache", "state"}) fs::create_directories(root_ / dir);
  ::chmod((root_ / "runtime").c_str(), 0700);

  const StartedServer started = StartServer(program);
  if (started.pid < 0) {
    // A constructor that throws gets no destructor call, so the tree is removed here. The error
    // code keeps a failed removal from replacing the exception below.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    throw std::runtime_error("the X server did not start");
  }
  server_ = started.pid;
  display_ = ":" + started.number;

  Set("DISPLAY", display_);
  Set("XDG_RUNTIME_DIR", (root_ / "runtime").string());
  Set("XDG_CONFIG_HOME", (root_ / "config").string());
  Set("XDG_DATA_HOME", (root_ / "data").string());
  Set("XDG_CACHE_HOME", (root_ / "cache").string());
  Set("XDG_STATE_HOME", (root_ / "state").string());
  // X only, and no desktop services to look for.
  Set("GDK_BACKEND", "x11");
  // Keeps GTK from loading its accessibility bridge, which would look for a bus.
  Set("NO_AT_BRIDGE", "1");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

DisplaySession::~DisplaySession() {
  if (server_ > 0) {
    ::kill(server_, SIGTERM);
    int status = 0;
    ::waitpid(server_, &status, 0);
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

}  // namespace vercano::gtktest
