// Throughput of the HTTP client and of the pull reads of the internet
// operations against the loopback server, each beside what a user would
// write with libcurl directly in the same process against the same server:
// one reused easy handle with a write callback (with libcurl's default
// buffer and with the client's), in alternating rounds.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "curl_baseline.h"
#include "paired.h"
#include "support/LoopbackServer.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Http.h"
#include "vercano/platform/WinInet.h"

namespace {

namespace p = vercano::platform;
namespace vb = vercano::bench;
using vercano::testsupport::LoopbackServer;
using vercano::testsupport::Reply;

constexpr std::size_t kOneMegabyte = 1024 * 1024;
constexpr std::size_t kHundredMegabytes = 100 * kOneMegabyte;
// The HTTP client's receive buffer.
constexpr long kClientBufferSize = 128L * 1024L;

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

// The HTTP client's GET of 1 MB beside one reused easy handle.
void GetOneMegabyte(benchmark::State& state, long baselineBuffer) {
  p::TNMHTTP http(p::Application);
  const std::string url = Server().Url("/1mb");
  const vb::EasyHandle easy = vb::NewEasy(baselineBuffer);
  std::string body;
  vb::RunPaired(
      state, 20,
      [&] {
        http.Get(url);
        benchmark::DoNotOptimize(http.Body.data());
        return http.Body.size() == kOneMegabyte;
      },
      [&] {
        const bool ok = vb::EasyGetString(easy.get(), url, body);
        benchmark::DoNotOptimize(body.data());
        return ok && body.size() == kOneMegabyte;
      });
}
BENCHMARK_CAPTURE(GetOneMegabyte, EasyDefault, 0L)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(GetOneMegabyte, EasyClientBuffer, kClientBufferSize)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// 100 MB read in 1 KB pieces through the internet operations, beside a
// write-callback download on one reused easy handle.
void BM_PullRead100MB(benchmark::State& state) {
  p::TInternetHandle session(p::InternetOpenA("Quelvaro", p::INTERNET_OPEN_TYPE_PRECONFIG,
                                              nullptr, nullptr, 0));
  const std::string url = Server().Url("/100mb");
  const vb::EasyHandle easy = vb::NewEasy();
  vb::RunPaired(
      state, 1,
      [&] {
        p::TInternetHandle request(p::InternetOpenUrlA(session.get(), url.c_str(), nullptr, 0,
                                                       p::INTERNET_FLAG_RELOAD, 0));
        char buffer[1024];
        std::size_t total = 0;
        p::DWORD read = 0;
        while (p::InternetReadFile(request.get(), buffer, sizeof buffer, &read) != 0 && read > 0) {
          total += read;
          benchmark::DoNotOptimize(buffer);
        }
        return total == kHundredMegabytes;
      },
      [&] {
        std::size_t total = 0;
        return vb::EasyGet(easy.get(), url, &vb::CountBytes, &total) && total == kHundredMegabytes;
      });
}
BENCHMARK(BM_PullRead100MB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
