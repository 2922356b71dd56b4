// vercano-server: serves a directory of banners to the web banner and to
// the CGI banner thread. Runs until SIGINT or SIGTERM.
#include <getopt.h>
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
#include "command_line.h"

namespace {

using vercano::tools::EscapeControlBytes;

constexpr const char* kUsage = "Usage: vercano-server [--host ADDRESS] [--port PORT] [--banners DIR]\n";
// The limits and defaults quoted here are plain text, not taken from ConnectionLimits or Options:
// a change there needs one here too.
constexpr const char* kHelp =
    "Usage: vercano-server [--host ADDRESS] [--port PORT] [--banners DIR]\n"
    "Serves a directory of advertising banners over HTTP: the banner page\n"
    "(/banner), the banner CGI (/cgi-bin/banner?ip=ADDRESS) and the images\n"
    "(/images/NAME). Prints the address it listens on, then one line per\n"
    "request on standard error; runs until SIGINT or SIGTERM.\n"
    "\n"
    "Options:\n"
    "  --host=ADDRESS  address to listen on (default 127.0.0.1)\n"
    "  --port=PORT     port, 0 for any free port (default 0)\n"
    "  --banners=DIR   banner directory with banners.txt (default: the sample\n"
    "                  banners)\n"
    "  -h, --help      show this help and exit\n"
    "  -V, --version   show the version and exit\n"
    "\n"
    "Banner directory:\n"
    "  The images (.png .gif .jpg .jpeg .bmp) and banners.txt, one banner per\n"
    "  line as image|link|alternate text; the link is an http:// or https://\n"
    "  address. An image is a file of the directory, or a symbolic link to one,\n"
    "  and has no other name (no hard link). A bad directory is refused, naming\n"
    "  the file, the line and the fault.\n"
    "\n"
    "Connections:\n"
    "  One thread holds them all, however slowly a client sends. A request must\n"
    "  arrive whole within 5 s of the connection's start (or of the answer\n"
    "  before it), a client silent for 2 s is dropped, one client address holds\n"
    "  at most 1024 connections and the server at most 4096 (fewer when the\n"
    "  descriptor limit, raised to its hard limit at start, is lower).\n"
    "\n"
    "Exit status:\n"
    "  0  stopped by SIGINT or SIGTERM\n"
    "  1  the address or port cannot be had\n"
    "  2  a bad command line or banner directory\n";

// Digits only, so a sign or a blank is refused. The cap of five characters keeps the value at
// 99999 or less, far from overflowing an int; the range check then refuses 65536 and up. "00080"
// passes as 80.
std::optional<int> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

// Faults quote the command line: print them as one plain line.
int Usage(const std::string& fault) {
  std::cerr << "vercano-server: " << EscapeControlBytes(fault) << "\n" << kUsage;
  // main returns this as its exit status.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vercano::tools::BannerServer::Options options;
  // The long options without a short form still need a code for the switch: 'H', 'p' and 'b' are
  // absent from the ":hV" string below, so -H, -p and -b are not accepted. The row of zeros ends
  // the table.
  static const option kOptions[] = {{"host", required_argument, nullptr, 'H'},
                                    {"port", required_argument, nullptr, 'p'},
                                    {"banners", required_argument, nullptr, 'b'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  vercano::tools::StartOptionParse();
  // The leading ':' keeps getopt_long from printing its own messages and makes it return ':' for a
  // missing value and '?' for an unknown option. Both reach the default case.
  for (int found; (found = getopt_long(argc, argv, ":hV", kOptions, nullptr)) != -1;) {
    // optarg is null for an option that takes no value.
    const std::string value = optarg != nullptr ? optarg : "";
    switch (found) {
      case 'h':
        // Leaves at once, so faults in later arguments go unnoticed.
        std::cout << kHelp;
        return 0;
      case 'V':
        std::cout << vercano::tools::VersionText("vercano-server");
        return 0;
      case 'H':
        // "--host=" counts as having a value for getopt_long, only an empty one, so it has to be
        // caught here.
        if (value.empty()) return Usage("--host needs an address");
        options.host = value;
        break;
      case 'p': {
        const auto port = ParsePort(value);
        if (!port) return Usage("bad port " + value);
        options.port = *port;
        break;
      }
      case 'b':
        if (value.empty()) return Usage("--banners needs a directory");
        options.banners = value;
        break;
      default:
        return Usage(vercano::tools::OptionFault(found, argv, kOptions));
    }
  }
  // optind is the first argument that getopt_long did not take as an option or its value.
  if (optind < argc) return Usage("unexpected argument " + std::string(argv[optind]));

  // Block the stop signals before the server's threads exist, so they are
  // taken here by sigwait and nowhere else.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A new thread inherits the mask of the thread that creates it, which is why blocking once here
  // covers the server's thread too.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Each connection held is a descriptor.
  vercano::tools::RaiseDescriptorLimit();
  // The descriptor limit has to be raised by now, as HttpServer reads it while it is being
  // constructed.
  try {
    vercano::tools::BannerServer server(options);
    server.Start();
    // Ends in std::endl, whose flush lets a program reading through a pipe see the address before
    // the wait below.
    std::cout << "listening on " << server.BaseUrl() << "\n"
              << "  banner page: " << server.PageUrl() << "\n"
              << "  banner CGI:  " << server.CgiTemplate() << "\n"
              << "  " << server.Banners().size() << " banner(s) from " << EscapeControlBytes(options.banners.string())
              << std::endl;
    int received = 0;
    // A signal that arrived since the block is still pending and ends the wait at once.
    sigwait(&stopSignals, &received);
    server.Stop();
    return 0;
  } catch (const vercano::tools::BannerDirectoryError& error) {
    // Escaped where it was raised (see LoadBannerDirectory).
    std::cerr << "vercano-server: bad banner directory: " << error.what() << "\n";
    // This handler must stay ahead of the next one: BannerDirectoryError is a std::exception as
    // well, and would otherwise be escaped again and end with status 1.
    return 2;
  } catch (const std::exception& error) {
    // The message may quote the host from the command line, so it is escaped.
    std::cerr << "vercano-server: " << EscapeControlBytes(error.what()) << "\n";
    return 1;
  }
}
