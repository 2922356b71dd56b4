// A real banner request at vercano-server while 1,000 slowloris
// connections, each sending a byte every 1.5 s and opened again as soon as
// the server closes it, hold it: from four other loopback addresses, and
// from the real client's own. The baseline is the same request to a
// second server in the same process that nobody attacks, the two asked in
// turn, request by request, so that both see the same loaded machine.
// Each request is a fresh libcurl handle and connection, as a banner
// client's first request is.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "banner_server.h"
#include "connections.h"
#include "curl_baseline.h"
#include "paired.h"
#include "support/Slowloris.h"
#include "support/UiPump.h"

namespace vercano::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRequestsPerRound = 30;
// Long past the server's own deadlines: a request that takes this long
// is counted at this long.
constexpr long kGiveUpSeconds = 30;

tools::BannerServer::Options QuietServer() {
  tools::BannerServer::Options options;
  options.log = [](const std::string&) {};
  return options;
}

// Seconds until /banner was answered whole (kGiveUpSeconds when not).
double BannerLatency(const std::string& url, int& failures) {
  const auto start = Clock::now();
  EasyHandle easy = NewEasy();
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, kGiveUpSeconds);
  std::string body;
  const bool ok = EasyGetString(easy.get(), url, body) && body.find("<IMG SRC=") != std::string::npos;
  if (!ok) {
    ++failures;
    return static_cast<double>(kGiveUpSeconds);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_BannerUnderSlowloris(benchmark::State& state) {
  // The attack's sockets and the server's ends of them, in this process.
  if (tools::RaiseDescriptorLimit() < 2500) {
    state.SkipWithError("fewer than 2,500 descriptors allowed");
    return;
  }
  tools::BannerServer attacked(QuietServer());
  tools::BannerServer quiet(QuietServer());
  attacked.Start();
  quiet.Start();

  testsupport::Slowloris::Options attack;
  attack.port = attacked.Port();
  attack.connections = 1000;
  attack.interval = 1500ms;
  // Arg 0: from 127.0.0.2-5; arg 1: from 127.0.0.1, the real client's own.
  attack.firstSource = state.range(0) == 0 ? 2 : 1;
  attack.sourceAddresses = state.range(0) == 0 ? 4 : 1;
  testsupport::Slowloris slowloris(attack);
  if (!testsupport::PumpUntil([&] { return slowloris.Open() >= attack.connections; }, 60s)) {
    state.SkipWithError("the attack did not open its connections");
    return;
  }
  // Past the server's request deadline, so that connections are being cut
  // off and reopened throughout.
  std::this_thread::sleep_for(6s);

  Rounds rounds;
  std::vector<double> allValue;
  std::vector<double> allBaseline;
  int failures = 0;
  int baselineFailures = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      std::vector<double> value;
      std::vector<double> baseline;
      for (int i = 0; i < kRequestsPerRound; ++i) {
        // Which server goes first alternates.
        if ((round + i) % 2 == 0) {
          value.push_back(BannerLatency(attacked.PageUrl(), failures));
          baseline.push_back(BannerLatency(quiet.PageUrl(), baselineFailures));
        } else {
          baseline.push_back(BannerLatency(quiet.PageUrl(), baselineFailures));
          value.push_back(BannerLatency(attacked.PageUrl(), failures));
        }
        std::this_thread::sleep_for(50ms);  // requests spread over the attack
      }
      rounds.value.push_back(Quantile(value, 0.99));
      rounds.baseline.push_back(Quantile(baseline, 0.99));
      allValue.insert(allValue.end(), value.begin(), value.end());
      allBaseline.insert(allBaseline.end(), baseline.begin(), baseline.end());
    }
  }
  rounds.Report(state);
  state.counters["value_p99"] = Quantile(allValue, 0.99);
  state.counters["baseline_p99"] = Quantile(allBaseline, 0.99);
  state.counters["value_p50"] = Median(allValue);
  state.counters["baseline_p50"] = Median(allBaseline);
  state.counters["value_worst"] = allValue.empty() ? 0 : *std::max_element(allValue.begin(), allValue.end());
  state.counters["requests"] = static_cast<double>(allValue.size());
  state.counters["failures"] = failures;
  state.counters["baseline_failures"] = baselineFailures;
  state.counters["attack_open"] = static_cast<double>(slowloris.Open());
  state.counters["attack_cut_off"] = static_cast<double>(slowloris.ClosedByServer());
}
BENCHMARK(BM_BannerUnderSlowloris)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vercano::bench

BENCHMARK_MAIN();
