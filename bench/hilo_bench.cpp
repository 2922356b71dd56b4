// Speed of the CGI banner thread: taking the banner's fields out of a large
// reply, and whole cycles against a loopback server.
//
//   Extraction: THilo's three fields from a 1 MB reply with the banner at its
//   end, against the plain way (an upper-cased copy of the reply per
//   field, then std::string::find) and against one memchr over the bytes.
//   Cycle: CGI reply, 20 kB image, hand-off, go-ahead at once; against two
//   sequential `curl -s -o /dev/null` runs for the same two addresses.
//   Go-ahead: the time from Repetir = true until the CGI has the request.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"
#include "vercano/platform/SysUtils.h"
#include "vercano/platform/WinSock.h"
#include "support/Images.h"

namespace {

namespace p = vercano::platform;
using vercano::THilo;
using vercano::testsupport::LoopbackServer;
using vercano::testsupport::Reply;

constexpr std::size_t kReplySize = 1 << 20;

// A page of ordinary HTML (tags, attributes, quotes, text) with the banner
// as its last bytes.
std::string LargeReply() {
  static const std::string piece =
      "<TR><TD class=\"item\" width=\"120\"><a name=\"n\">News</a> of the day, "
      "<font face=\"Arial\" size=\"2\">with some text</font> and more words here.</TD>"
      "<TD><img border=\"0\" height=\"10\" src=\"dot.gif\"></TD></TR>\r\n";
  const std::string banner =
      "<A HREF=\"http://ads.example/click?id=42\"><IMG SRC=\"http://ads.example/b/42.gif\" "
      "ALT=\"Banner forty-two\"></A>";
  std::string reply;
  while (reply.size() + piece.size() < kReplySize - banner.size()) reply += piece;
  reply.append(kReplySize - banner.size() - reply.size(), ' ');
  reply += banner;
  return reply;
}

// The plain way, by hand: each field upper-cases a copy of the whole reply and
// searches it with std::string::find.
std::string PlainField(const std::string& reply, std::string_view open, std::string_view close) {
  const std::string upper = p::AnsiUpperCase(reply);
  const std::size_t start = upper.find(open);
  if (start == std::string::npos) return "#ERROR";
  const std::size_t value = start + open.size();
  const std::size_t end = upper.find(close, value);
  if (end == std::string::npos) return "#ERROR";
  return reply.substr(value, end - value);
}

void CheckFields(benchmark::State& state, const std::string& link, const std::string& image,
                 const std::string& alt) {
  if (link != "http://ads.example/click?id=42" || image != "http://ads.example/b/42.gif" ||
      alt != "Banner forty-two") {
    state.SkipWithError("wrong fields extracted");
  }
}

void BM_Extraction(benchmark::State& state) {
  const std::string reply = LargeReply();
  std::string link, image, alt;
  for (auto _ : state) {
    link = THilo::SacarLink(reply);
    image = THilo::SacarImagen(reply);
    alt = THilo::SacarAlterna(reply);
    benchmark::DoNotOptimize(link.data());
    benchmark::DoNotOptimize(image.data());
    benchmark::DoNotOptimize(alt.data());
  }
  CheckFields(state, link, image, alt);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_Extraction);

void BM_ExtractionPlain(benchmark::State& state) {
  const std::string reply = LargeReply();
  std::string link, image, alt;
  for (auto _ : state) {
    link = PlainField(reply, "<A HREF=\"", "\">");
    image = PlainField(reply, "<IMG SRC=\"", "\"");
    alt = PlainField(reply, " ALT=\"", "\"");
    benchmark::DoNotOptimize(link.data());
    benchmark::DoNotOptimize(image.data());
    benchmark::DoNotOptimize(alt.data());
  }
  CheckFields(state, link, image, alt);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ExtractionPlain);

// One pass of memchr over the same bytes for a byte they do not hold: the
// ceiling for any single scan.
void BM_MemchrOnePass(benchmark::State& state) {
  const std::string reply = LargeReply();
  for (auto _ : state) {
    const void* hit = std::memchr(reply.data(), '\x01', reply.size());
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_MemchrOnePass);

// ------------------------------------------------------------------ cycles

// An image of about pad bytes.
std::string Gif(std::size_t pad) { return vercano::testsupport::Gif(10, 13, 26, pad); }

// Runs the UI thread's queue until done(); done() is also tested every
// 0.2 ms, since the end of a cycle (the flag cleared after the pause) is no
// queue item that would wake the loop.
bool Pump(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    p::Application->ProcessMessages();
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    p::Application->Backend().WaitForWork(now + std::chrono::microseconds(200));
  }
}

// A CGI and an image on one loopback server, and a thread on them.
struct CycleRig {
  LoopbackServer server;
  vercano::testsupport::TempDir dir;
  p::TPicture picture;
  std::array<char, 256> link{};
  std::array<char, 256> alt{};
  p::TThreadRef<THilo> hilo;

  CycleRig() {
    p::SetHostNameSource([] { return std::optional<std::string>("bench-host"); });
    p::SetResolver([](const std::string&) {
      p::IN_ADDR address;
      inet_pton(AF_INET, "127.0.0.1", &address.s_addr);
      return std::optional<std::vector<p::IN_ADDR>>(std::vector{address});
    });
    server.SetReply("/banner.gif", Reply::Ok(Gif(20 * 1024), "image/gif"));
    server.SetReply("/cgi", Reply::Ok("<A HREF=\"http://ads.example/\"><IMG SRC=\"" +
                                      server.Url("/banner.gif") + "\" ALT=\"Bench\"></A>"));
    hilo = THilo::Crear(&picture, server.Url("/cgi?ip=$remote_addr"),
                        dir.File("banner.gif").string(), 0, link, alt);
  }

  ~CycleRig() {
    // End the thread: no CGI, no image, no file, so the next hand-off fails.
    server.Stop();
    std::filesystem::remove(dir.File("banner.gif"));
    vercano::testsupport::PumpUntil([this] {
      if (auto t = hilo.Lock()) t->Repetir = true;
      return !hilo.Alive();
    });
    p::SetHostNameSource({});
    p::SetResolver({});
  }

  bool Waiting() const {
    auto t = hilo.Lock();
    return t && !t->Repetir;
  }

  // Gives the go-ahead and pumps the UI thread until the cycle waits again.
  bool RunCycle() {
    if (auto t = hilo.Lock()) {
      t->Repetir = true;
    } else {
      return false;
    }
    return Pump([this] { return Waiting() || !hilo.Alive(); }) && hilo.Alive();
  }
};

void BM_FullCycle(benchmark::State& state) {
  CycleRig rig;
  if (!rig.RunCycle()) {
    state.SkipWithError("first cycle failed");
    return;
  }
  for (auto _ : state) {
    if (!rig.RunCycle()) {
      state.SkipWithError("cycle failed");
      break;
    }
  }
  if (rig.picture.Width() != 1) state.SkipWithError("picture not loaded");
  state.counters["cycles/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullCycle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The same two fetches with the curl command-line tool, one after the other.
void BM_TwoCurlFetches(benchmark::State& state) {
  LoopbackServer server;
  server.SetReply("/banner.gif", Reply::Ok(Gif(20 * 1024), "image/gif"));
  server.SetReply("/cgi", Reply::Ok("<A HREF=\"http://ads.example/\"><IMG SRC=\"" +
                                    server.Url("/banner.gif") + "\" ALT=\"Bench\"></A>"));
  const std::string command = "curl -s -o /dev/null '" + server.Url("/cgi?ip=127.0.0.1") +
                              "' && curl -s -o /dev/null '" + server.Url("/banner.gif") + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.counters["cycles/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TwoCurlFetches)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// From the host's go-ahead to the CGI request arriving, with the thread
// already waiting: the wake of the wait plus one loopback connection.
void BM_GoAheadToRequest(benchmark::State& state) {
  CycleRig rig;
  if (!rig.RunCycle()) {
    state.SkipWithError("first cycle failed");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const std::size_t before = rig.server.RequestCount();
    const auto start = std::chrono::steady_clock::now();
    if (auto t = rig.hilo.Lock()) t->Repetir = true;
    if (!rig.server.WaitForRequests(before + 1)) {
      state.SkipWithError("no request");
      break;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    samples.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    if (!Pump([&rig] { return rig.Waiting() || !rig.hilo.Alive(); })) {
      state.SkipWithError("cycle did not finish");
      break;
    }
  }
  if (!samples.empty()) {
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    state.counters["median_ms"] = samples[samples.size() / 2];
  }
}
BENCHMARK(BM_GoAheadToRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
