#include "support/DisplaySession.h"

#include <fcntl.h>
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

constexpr int kFirstDisplay = 99;
constexpr int kLastDisplay = 199;
constexpr auto kStartDeadline = std::chrono::seconds(20);

std::string FindServer() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// Starts Xvfb on display number and waits until it is ready (it tells its
// parent by SIGUSR1 when it inherited that signal ignored) or has died (the
// number is taken). The pid, or -1.
pid_t StartServer(const std::string& program, int number) {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGUSR1);
  sigaddset(&wanted, SIGCHLD);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &wanted, &previous);

  const std::string display = ":" + std::to_string(number);
  const pid_t child = ::fork();
  if (child == 0) {
    signal(SIGUSR1, SIG_IGN);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    ::execl(program.c_str(), program.c_str(), display.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
            "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_t result = -1;
  if (child > 0) {
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    for (;;) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) break;  // the number is taken
      siginfo_t info;
      const timespec slice{0, 100 * 1000 * 1000};
      const int got = sigtimedwait(&wanted, &info, &slice);
      if (got == SIGUSR1 && info.si_pid == child) {
        result = child;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        break;
      }
    }
  }
  // Signals that came while blocked are dropped with the block.
  timespec none{0, 0};
  while (sigtimedwait(&wanted, nullptr, &none) > 0) {
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace

bool DisplaySession::ServerInstalled() { return !FindServer().empty(); }

DisplaySession::DisplaySession() {
  const std::string program = FindServer();
  if (program.empty()) throw std::runtime_error("Xvfb is not installed");

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vercano-gtk-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
  root_ = pattern;
  for (const char* dir : {"runtime", "config", "data", "cache", "state"}) fs::create_directories(root_ / dir);
  ::chmod((root_ / "runtime").c_str(), 0700);

  for (int number = kFirstDisplay; number <= kLastDisplay && server_ < 0; ++number) {
    server_ = StartServer(program, number);
    if (server_ > 0) display_ = ":" + std::to_string(number);
  }
  if (server_ < 0) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    throw std::runtime_error("no X server could be started on displays :99 to :199");
  }

  Set("DISPLAY", display_);
  Set("XDG_RUNTIME_DIR", (root_ / "runtime").string());
  Set("XDG_CONFIG_HOME", (root_ / "config").string());
  Set("XDG_DATA_HOME", (root_ / "data").string());
  Set("XDG_CACHE_HOME", (root_ / "cache").string());
  Set("XDG_STATE_HOME", (root_ / "state").string());
  // X only, and no desktop services to look for.
  Set("GDK_BACKEND", "x11");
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
