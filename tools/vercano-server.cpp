// vercano-server: serves a directory of banners to the web banner and to
// the CGI banner thread. Runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "banner_server.h"

namespace {

// Turns the command line into BannerServer options, runs the server and holds the main thread in
// sigwait until a stop signal arrives. Options are checked one by one from left to right, and the
// first fault goes through Usage, which prints the help to stderr and yields status 2. A bad
// banner directory also ends with 2, any other standard exception with 1, and a signalled stop or
// a help request with 0.
constexpr const char* kUsage =
    "usage: vercano-server [--host ADDRESS] [--port PORT] [--banners DIR]\n"
    "  --host     address to listen on (default 127.0.0.1)\n"
    "  --port     port, 0 for any free port (default 0)\n"
    "  --banners  banner directory with banners.txt (default: the sample banners)\n";

std::optional<int> ParsePort(std::string_view text) {
  // Five digits are enough for 65535, and the cap keeps value at 99999 or below, so the int cannot
  // overflow. Leading zeros count towards it: "00080" gives 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Five digits can still be too many: "70000" gets through the loop and is refused here.
  if (value > 65535) return std::nullopt;
  return value;
}

using vercano::tools::EscapeControlBytes;

// Faults quote the command line: print them as one plain line.
int Usage(const std::string& fault) {
  std::cerr << "vercano-server: " << EscapeControlBytes(fault) << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vercano::tools::BannerServer::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg != "--host" && arg != "--port" && arg != "--banners") return Usage("unknown option " + std::string(arg));
    if (i + 1 >= argc) return Usage(std::string(arg) + " needs a value");
    // Stepping i here consumes the value, so the loop resumes at the next option. A repeated
    // option overwrites the earlier one.
    const std::string value = argv[++i];
    if (arg == "--host") {
      if (value.empty()) return Usage("--host needs an address");
      options.host = value;
    } else if (arg == "--port") {
      const auto port = ParsePort(value);
      if (!port) return Usage("bad port " + value);
      options.port = *port;
    } else {
      options.banners = value;
    }
  }

  // Block the stop signals before the server's threads exist, so they are
  // taken here by sigwait and nowhere else.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A stop signal that arrives during startup stays pending, and sigwait then returns at once.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    vercano::tools::BannerServer server(options);
    server.Start();
    // The closing std::endl flushes, so a program reading through a pipe gets the addresses before
    // sigwait blocks.
    std::cout << "listening on " << server.BaseUrl() << "\n"
              << "  banner page: " << server.PageUrl() << "\n"
              << "  banner CGI:  " << server.CgiTemplate() << "\n"
              << "  " << server.Banners().size() << " banner(s) from " << EscapeControlBytes(options.banners.string())
              << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
    server.Stop();
    return 0;
  } catch (const vercano::tools::BannerDirectoryError& error) {
    std::cerr << "vercano-server: bad banner directory: " << EscapeControlBytes(error.what()) << "\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "vercano-server: " << EscapeControlBytes(error.what()) << "\n";
    return 1;
  }
}
