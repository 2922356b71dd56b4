// Throughput of the HTTP client and of the pull reads of the internet
// operations against the loopback server, next to the curl command line
// fetching the same bodies in the same run (its process start counts
// against it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/LoopbackServer.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Http.h"
#include "vercano/platform/WinInet.h"

namespace {

namespace p = vercano::platform;
using vercano::testsupport::LoopbackServer;
using vercano::testsupport::Reply;

constexpr std::size_t kOneMegabyte = 1024 * 1024;
constexpr std::size_t kHundredMegabytes = 100 * kOneMegabyte;

// One server for the whole run, serving /1mb and /100mb.
LoopbackServer& Server() {
  static LoopbackServer* server = [] {
    auto* made = new LoopbackServer();  // lives for the process
    for (auto [path, size] : {std::pair{"/1mb", kOneMegabyte}, {"/100mb", kHundredMegabytes}}) {
      auto body = std::make_shared<std::string>(size, '\0');
      for (std::size_t i = 0; i < size; ++i) (*body)[i] = static_cast<char>((i * 131) >> 3);
      Reply reply;
      reply.sharedBody = std::move(body);
      made->SetReply(path, reply);
    }
    return made;
  }();
  return *server;
}

void CurlCommandLine(benchmark::State& state, const char* path, std::size_t size) {
  const std::string command = "curl -s -o /dev/null " + Server().Url(path);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl command failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_HttpGet1MB(benchmark::State& state) {
  p::TNMHTTP http(p::Application);
  const std::string url = Server().Url("/1mb");
  for (auto _ : state) {
    http.Get(url);
    if (http.Body.size() != kOneMegabyte) {
      state.SkipWithError("short body");
      break;
    }
    benchmark::DoNotOptimize(http.Body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOneMegabyte));
}

void BM_CurlCommandLine1MB(benchmark::State& state) { CurlCommandLine(state, "/1mb", kOneMegabyte); }

void BM_InternetReadFile100MB(benchmark::State& state) {
  p::TInternetHandle session(p::InternetOpenA("Quelvaro", p::INTERNET_OPEN_TYPE_PRECONFIG,
                                              nullptr, nullptr, 0));
  const std::string url = Server().Url("/100mb");
  char buffer[1024];
  for (auto _ : state) {
    p::TInternetHandle request(p::InternetOpenUrlA(session.get(), url.c_str(), nullptr, 0,
                                                   p::INTERNET_FLAG_RELOAD, 0));
    std::size_t total = 0;
    p::DWORD read = 0;
    while (p::InternetReadFile(request.get(), buffer, sizeof buffer, &read) != 0 && read > 0) {
      total += read;
      benchmark::DoNotOptimize(buffer);
    }
    if (total != kHundredMegabytes) {
      state.SkipWithError("short body");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHundredMegabytes));
}

void BM_CurlCommandLine100MB(benchmark::State& state) {
  CurlCommandLine(state, "/100mb", kHundredMegabytes);
}

BENCHMARK(BM_HttpGet1MB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommandLine1MB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InternetReadFile100MB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommandLine100MB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
