// vercano-demo: a real host of both banner kinds. With no arguments it
// starts the banner server in-process on a free loopback port and, on a
// terminal, draws the CGI banner's picture and the web banner's page,
// turning key presses and clicks into the application's window messages.
// Off a terminal, or with --cycles N, it rotates by itself N times.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "banner_server.h"
#include "command_line.h"
#include "file_descriptor.h"
#include "host.h"
#ifdef VERCANO_DEMO_GUI
#include "gui.h"
#endif
#include "input.h"
#include "options.h"
#include "screen.h"
#include "workdir.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/SysUtils.h"
#include "vercano/platform/Windows.h"

namespace {

namespace fs = std::filesystem;
namespace p = vercano::platform;
using vercano::demo::WorkDirectory;
using vercano::demo::DemoHost;
using vercano::tools::Pipe;

constexpr auto kTickEvery = std::chrono::milliseconds(100);
// How long a lone Escape byte waits for the rest of a sequence.
constexpr int kEscapeWaitMs = 50;

// Ends that never block: the signal handler must not wait on a full pipe,
// and the input pump, which waits in poll, must not wait in a read.
Pipe OpenNonBlockingPipe() {
  std::optional<Pipe> pipe = vercano::tools::OpenPipe(O_CLOEXEC | O_NONBLOCK);
  if (!pipe) throw std::runtime_error("cannot create a pipe");
  return std::move(*pipe);
}

// The signal handler's only way out: one byte per signal into a pipe
// that the input pump reads.
std::atomic<int> signalPipeWrite{-1};

extern "C" void OnSignal(int number) {
  const int fd = signalPipeWrite.load();
  if (fd < 0) return;
  const auto byte = static_cast<unsigned char>(number);
  const int saved = errno;
  [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  errno = saved;
}

// Routes the stop and resize signals into a pipe for as long as it lives.
class SignalCatch {
 public:
  explicit SignalCatch(int writeFd) {
    signalPipeWrite.store(writeFd);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kSignals) sigaction(number, &action, nullptr);
  }
  SignalCatch(const SignalCatch&) = delete;
  SignalCatch& operator=(const SignalCatch&) = delete;
  ~SignalCatch() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : kSignals) sigaction(number, &action, nullptr);
    signalPipeWrite.store(-1);
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};
};

// The server's last log line, kept for the screen.
class RequestLog {
 public:
  void Add(const std::string& line) {
    const std::lock_guard guard(lock_);
    last_ = line;
  }
  std::string Last() const {
    const std::lock_guard guard(lock_);
    return last_;
  }

 private:
  mutable std::mutex lock_;
  std::string last_;
};

// The thread that feeds the UI thread: terminal input as posted window
// messages, signals, and the host's periodic check.
class InputPump {
 public:
  InputPump(int inputFd, DemoHost& host, int signalFd)
      : inputFd_(inputFd), host_(host), signalFd_(signalFd), stop_(OpenNonBlockingPipe()) {
    thread_ = std::thread([this] { Run(); });
  }
  InputPump(const InputPump&) = delete;
  InputPump& operator=(const InputPump&) = delete;
  ~InputPump() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(stop_.write.get(), &byte, 1);
    thread_.join();
  }
  // The signal that ended the demo, or 0.
  int StopSignal() const { return stopSignal_.load(); }

 private:
  void Run() {
    vercano::demo::InputParser parser;
    auto nextTick = std::chrono::steady_clock::now();
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextTick) {
        p::Application->Queue([&host = host_] { host.Tick(); });
        nextTick = now + kTickEvery;
      }
      int timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count());
      if (parser.Pending()) timeout = std::min(timeout, kEscapeWaitMs);
      pollfd fds[3] = {{stop_.read.get(), POLLIN, 0}, {signalFd_, POLLIN, 0}, {inputFd_, POLLIN, 0}};
      const int count = ::poll(fds, inputFd_ >= 0 ? 3 : 2, std::max(timeout, 0));
      if (count < 0 && errno != EINTR) return;
      if (count <= 0) {
        if (parser.Pending()) Deliver(parser.Flush());
        continue;
      }
      if (fds[0].revents != 0) return;
      if ((fds[1].revents & POLLIN) != 0) TakeSignals();
      if (inputFd_ >= 0 && fds[2].revents != 0) {
        char bytes[256];
        const ssize_t got = ::read(inputFd_, bytes, sizeof bytes);
        if (got > 0) {
          Deliver(parser.Feed(std::string_view(bytes, static_cast<std::size_t>(got))));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          // The terminal is gone: nobody can press q any more.
          p::Application->Terminate();
          return;
        }
      }
    }
  }

  void TakeSignals() {
    unsigned char numbers[16];
    const ssize_t got = ::read(signalFd_, numbers, sizeof numbers);
    for (ssize_t i = 0; i < got; ++i) {
      if (numbers[i] == SIGWINCH) {
        p::Application->Queue([&host = host_] { host.Redraw(true); });
      } else {
        stopSignal_.store(numbers[i]);
        p::Application->Terminate();
      }
    }
  }

  void Deliver(const std::vector<vercano::demo::InputEvent>& events) {
    for (const auto& event : events) {
      if (event.kind == vercano::demo::InputEvent::Kind::Quit) {
        p::Application->Terminate();
        continue;
      }
      const auto message = vercano::demo::ToWindowMessage(event);
      if (!message) continue;
      if (message->message == p::WM_LBUTTONDOWN) host_.NoteClickPosted();
      p::PostMessageA(p::Application->Handle(), message->message, message->wParam, message->lParam);
    }
  }

  int inputFd_;
  DemoHost& host_;
  int signalFd_;
  Pipe stop_;
  std::atomic<int> stopSignal_{0};
  std::thread thread_;
};

// Faults quote the command line: print them as one plain line.
int Usage(const std::string& fault) {
  std::cerr << "vercano-demo: " << vercano::tools::EscapeControlBytes(fault) << "\n" << vercano::demo::kDemoUsage
            << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  vercano::demo::DemoOptions options;
  try {
    options = vercano::demo::ParseDemoOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const vercano::demo::UsageError& error) {
    return Usage(error.what());
  }
  if (options.help) {
    std::cout << vercano::demo::kDemoUsage << "\n" << vercano::demo::kDemoHelp;
    return 0;
  }
  if (options.version) {
    std::cout << vercano::tools::VersionText("vercano-demo");
    return 0;
  }
  if (options.gui) {
#ifdef VERCANO_DEMO_GUI
    return vercano::demo::RunGuiDemo(options);
#else
    std::cerr << "vercano-demo: not built with the desktop backend\n";
    return 2;
#endif
  }

  const bool onTerminal = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
  const bool interactive = onTerminal && !options.cycles;

  try {
    RequestLog requestLog;
    std::unique_ptr<vercano::tools::BannerServer> server;
    vercano::demo::HostSettings settings;
    settings.interval = options.interval;
    settings.verbose = options.verbose;
    if (!options.cycles && !interactive) options.cycles = 3;
    settings.cycles = options.cycles;
    if (!options.page || !options.cgi) {
      vercano::tools::BannerServer::Options serverOptions;
      serverOptions.host = "127.0.0.1";
      serverOptions.port = 0;
      if (interactive) serverOptions.log = [&requestLog](const std::string& line) { requestLog.Add(line); };
      server = std::make_unique<vercano::tools::BannerServer>(serverOptions);
      server->Start();
      settings.lastRequest = [&requestLog] { return requestLog.Last(); };
    }
    settings.page = options.page ? *options.page : server->PageUrl();
    settings.cgi = options.cgi ? *options.cgi : server->CgiTemplate();
    settings.source = server ? "the in-process server at " + server->BaseUrl()
                             : vercano::platform::HidePasswords(settings.page);
    if (!interactive) {
      std::cout << "banner page: " << vercano::platform::HidePasswords(settings.page)
                << "\nbanner CGI: " << vercano::platform::HidePasswords(settings.cgi) << std::endl;
    }

    const WorkDirectory work(options.dir);
    settings.directory = work.Path();

    const Pipe signals = OpenNonBlockingPipe();
    const SignalCatch signalCatch(signals.write.get());

    std::optional<vercano::demo::TerminalSession> terminal;
    if (interactive) terminal.emplace(STDIN_FILENO, STDOUT_FILENO);

    DemoHost host(settings, terminal ? &*terminal : nullptr, std::cout);
    InputPump pump(interactive ? STDIN_FILENO : -1, host, signals.read.get());
    host.Start();
    p::Application->Run();

    // Everything the user sees is put back first; the rest is quiet.
    pump.Stop();
    if (terminal) terminal->Restore();
    if (server) server->Stop();

    const int stopSignal = pump.StopSignal();
    if (stopSignal != 0 && !interactive) {
      std::cerr << "vercano-demo: stopped by signal " << stopSignal << "\n";
      return 128 + stopSignal;
    }
    return host.ExitCode();
  } catch (const vercano::tools::BannerDirectoryError& error) {
    std::cerr << "vercano-demo: bad banner directory: " << error.what() << "\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "vercano-demo: " << error.what() << "\n";
    return 1;
  }
}
