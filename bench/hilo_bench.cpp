// Speed of the CGI banner thread, each figure beside what a user would
// write instead, in alternating rounds of one run against one loopback
// server:
//   Extraction: THilo's three fields from a 1 MB reply with the banner at
//   its end, against three strcasestr calls (and against an upper-cased
//   copy of the reply per field searched with std::string::find).
//   Cycle: CGI reply, 20 kB image, hand-off on the UI thread; against the
//   same work done in place with libcurl and gdk-pixbuf: two fetches on one
//   reused easy handle (the reply into a string, the image into a file) and
//   a load of the file.
//   Go-ahead: from Repetir = true to the CGI request at the server, against
//   a thread of one's own that waits on its own condition and then sends
//   the request with libcurl.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <linux/magic.h>
#include <strings.h>
#include <sys/statfs.h>

#include <filesystem>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "arrivals.h"
#include "curl_baseline.h"
#include "own_cgi_thread.h"
#include "paired.h"
#include "server_process.h"
#include "support/LocalAddress.h"
#include "support/Images.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"
#include "vercano/platform/SysUtils.h"
#include "vercano/platform/WinSock.h"

namespace {

namespace p = vercano::platform;
namespace vb = vercano::bench;
using vercano::THilo;
using vercano::testsupport::LoopbackServer;
using vercano::testsupport::Reply;
using Clock = std::chrono::steady_clock;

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

// The way most would write it: strcasestr for the opening marker, strstr
// for the closing one.
std::string StrcasestrField(const char* reply, const char* open, const char* close) {
  const char* start = strcasestr(reply, open);
  if (start == nullptr) return "#ERROR";
  const char* value = start + std::strlen(open);
  const char* end = std::strstr(value, close);
  if (end == nullptr) return "#ERROR";
  return std::string(value, end);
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

bool FieldsRight(const std::string& link, const std::string& image, const std::string& alt) {
  return link == "http://ads.example/click?id=42" && image == "http://ads.example/b/42.gif" &&
         alt == "Banner forty-two";
}

bool ThilosFields(const std::string& reply) {
  const std::string link = THilo::SacarLink(reply);
  const std::string image = THilo::SacarImagen(reply);
  const std::string alt = THilo::SacarAlterna(reply);
  return FieldsRight(link, image, alt);
}

void BM_ExtractionVsStrcasestr(benchmark::State& state) {
  const std::string reply = LargeReply();
  vb::RunPaired(state, 20, [&] { return ThilosFields(reply); },
                [&] {
                  const std::string link = StrcasestrField(reply.c_str(), "<A HREF=\"", "\">");
                  const std::string image = StrcasestrField(reply.c_str(), "<IMG SRC=\"", "\"");
                  const std::string alt = StrcasestrField(reply.c_str(), " ALT=\"", "\"");
                  return FieldsRight(link, image, alt);
                });
}
BENCHMARK(BM_ExtractionVsStrcasestr)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ExtractionVsUpperCopy(benchmark::State& state) {
  const std::string reply = LargeReply();
  vb::RunPaired(state, 5, [&] { return ThilosFields(reply); },
                [&] {
                  const std::string link = PlainField(reply, "<A HREF=\"", "\">");
                  const std::string image = PlainField(reply, "<IMG SRC=\"", "\"");
                  const std::string alt = PlainField(reply, " ALT=\"", "\"");
                  return FieldsRight(link, image, alt);
                });
}
BENCHMARK(BM_ExtractionVsUpperCopy)->Iterations(1)->Unit(benchmark::kSecond);

// ------------------------------------------------------------------ cycles

// Handles the UI thread's queue until done(), without sleeping between
// looks: the end of a cycle (the flag cleared after the pause) is no queue
// item that would wake the loop, and a timed wait would add its own
// granularity to every cycle.
bool Pump(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    p::Application->ProcessMessages();
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
}

// A CGI and an image on one loopback server, and a thread on them.
struct CycleRig {
  LoopbackServer server;
  vercano::testsupport::TempDir dir;
  vb::Arrivals cgiArrivals;
  p::TPicture picture;
  std::array<char, 256> link{};
  std::array<char, 256> alt{};
  p::TThreadRef<THilo> hilo;

  CycleRig() {
    vercano::testsupport::UseLocalAddress("bench-host", "127.0.0.1");
    server.SetReply("/banner.gif", Reply::Ok(vercano::testsupport::Gif(10, 13, 26, 20 * 1024),
                                             "image/gif"));
    const std::string reply =
        "<A HREF=\"http://ads.example/\"><IMG SRC=\"" + server.Url("/banner.gif") +
        "\" ALT=\"Bench\"></A>";
    server.SetHandler("/cgi", [this, reply](const vercano::testsupport::RecordedRequest&) {
      cgiArrivals.Add();
      return Reply::Ok(reply);
    });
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
    vercano::testsupport::UseRealLocalAddress();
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

// The same cycle written in place with libcurl and gdk-pixbuf.
struct HandWrittenCycle {
  vb::EasyHandle easy = vb::NewEasy();
  std::string cgiUrl;
  std::string file;
  std::string reply;

  bool Run() {
    if (!vb::EasyGetString(easy.get(), cgiUrl, reply)) return false;
    const std::string image = StrcasestrField(reply.c_str(), "<IMG SRC=\"", "\"");
    if (!vb::EasyGetFile(easy.get(), image, file)) return false;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (pixbuf == nullptr) return false;
    const bool loaded = gdk_pixbuf_get_width(pixbuf) == 1;
    g_object_unref(pixbuf);
    return loaded;
  }
};

// A fresh directory under base (/tmp, or /dev/shm for tmpfs), removed at
// the end, and whether base is a tmpfs.
struct ScratchDir {
  std::filesystem::path path;
  bool tmpfs = false;
  explicit ScratchDir(const char* base) {
    std::string pattern = std::string(base) + "/vercano-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    struct statfs info {};
    tmpfs = ::statfs(base, &info) == 0 && info.f_type == TMPFS_MAGIC;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// The same cycle on a thread of one's own (own_cgi_thread.h), with its
// hand-offs run by the calling thread, as the package's are by Pump.
struct OwnThreadCycle {
  vb::OwnUiQueue ui;
  vb::OwnCgiThread thread;

  OwnThreadCycle(std::string cgi, std::string file) : thread(ui, std::move(cgi), std::move(file)) {}

  // Until the thread waits for its go-ahead, without sleeping.
  bool Pumped() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!thread.WaitsForGoAhead()) {
      if (Clock::now() >= deadline) return false;
      ui.RunQueued();
      std::this_thread::yield();
    }
    return thread.ShownWidth() == 1;
  }

  bool Run() { return thread.GoAheadIfWaiting() && Pumped(); }
};

// The cycle against the keep-alive banner server in a process of its own:
// the package's thread, and the same work written by hand with one kept
// libcurl easy handle, in alternating rounds; the image file on the disk
// (state.range(0) == 0: under /tmp) or on a tmpfs (1: /dev/shm). The work
// by hand runs on a thread of its own with its own condition, handing off
// to the calling thread as the package's thread does (state.range(1) ==
// 1), or in place, with no thread and no hand-off at all (0).
void BM_CgiCycleVsHandWritten(benchmark::State& state) {
  vb::ServerProcess server;
  if (!server.Running()) {
    state.SkipWithError("the banner server did not start");
    return;
  }
  const ScratchDir dir(state.range(0) == 0 ? "/tmp" : "/dev/shm");
  if (dir.path.empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  vercano::testsupport::UseLocalAddress("bench-host", "127.0.0.1");
  p::TPicture picture;
  std::array<char, 256> link{};
  std::array<char, 256> alt{};
  const std::string packageFile = (dir.path / "banner.gif").string();
  p::TThreadRef<THilo> hilo =
      THilo::Crear(&picture, server.Url("/cgi?ip=$remote_addr"), packageFile, 0, link, alt);
  const auto waiting = [&] {
    auto t = hilo.Lock();
    return t && !t->Repetir;
  };
  const auto runCycle = [&] {
    if (auto t = hilo.Lock()) {
      t->Repetir = true;
    } else {
      return false;
    }
    return Pump([&] { return waiting() || !hilo.Alive(); }) && hilo.Alive();
  };
  const long overflowsBefore = vb::ListenOverflows();
  if (!runCycle()) {
    state.SkipWithError("first cycle failed");
  } else if (state.range(1) == 1) {
    OwnThreadCycle own(server.Url("/own?ip=127.0.0.1"), (dir.path / "own.gif").string());
    if (own.Pumped()) {
      vb::RunPaired(state, 300, runCycle, [&] { return own.Run(); });
    } else {
      state.SkipWithError("the first cycle by hand failed");
    }
  } else {
    HandWrittenCycle own;
    own.cgiUrl = server.Url("/own?ip=127.0.0.1");
    own.file = (dir.path / "own.gif").string();
    vb::RunPaired(state, 300, runCycle, [&] { return own.Run(); });
  }
  if (!state.error_occurred() && picture.Width() != 1) state.SkipWithError("picture not loaded");
  state.counters["tmpfs"] = dir.tmpfs ? 1 : 0;
  state.counters["listen_overflows"] = static_cast<double>(vb::ListenOverflows() - overflowsBefore);
  state.counters["connections"] = static_cast<double>(server.Count("accepted"));
  // Ends the thread: with no image file the next hand-off fails.
  std::filesystem::remove(packageFile);
  std::error_code ignored;
  std::filesystem::create_directory(packageFile, ignored);  // cannot be written either
  vercano::testsupport::PumpUntil([&] {
    if (auto t = hilo.Lock()) t->Repetir = true;
    return !hilo.Alive();
  });
  vercano::testsupport::UseRealLocalAddress();
}
BENCHMARK(BM_CgiCycleVsHandWritten)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A thread of one's own that waits for its go-ahead on its own condition
// and then sends one request.
class OwnRequester {
 public:
  explicit OwnRequester(std::string url) : url_(std::move(url)), thread_([this] { Loop(); }) {}
  ~OwnRequester() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  void GoAhead() {
    {
      std::lock_guard guard(lock_);
      goAhead_ = true;
    }
    changed_.notify_one();
  }

 private:
  void Loop() {
    const vb::EasyHandle easy = vb::NewEasy();
    std::string body;
    for (;;) {
      {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return goAhead_ || stop_; });
        if (stop_) return;
        goAhead_ = false;
      }
      vb::EasyGetString(easy.get(), url_, body);
    }
  }

  std::string url_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool goAhead_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Go-ahead to the CGI request's arrival, in alternating rounds of 50: the
// CGI thread waiting for Repetir, and a thread of one's own.
void BM_GoAheadToRequest(benchmark::State& state) {
  CycleRig rig;
  if (!rig.RunCycle()) {
    state.SkipWithError("first cycle failed");
    return;
  }
  vb::Arrivals ownArrivals;
  rig.server.SetHandler("/own", [&](const vercano::testsupport::RecordedRequest&) {
    ownArrivals.Add();
    return Reply::Ok("own");
  });
  OwnRequester own(rig.server.Url("/own"));
  constexpr int kPerRound = 50;
  std::vector<double> values, baselines;
  vb::Rounds rounds;
  for (auto _ : state) {
    for (int round = 0; round < vb::kRounds; ++round) {
      std::vector<double> v, b;
      for (int i = 0; i < kPerRound; ++i) {
        const std::size_t before = rig.cgiArrivals.Count();
        const auto start = Clock::now();
        if (auto t = rig.hilo.Lock()) t->Repetir = true;
        if (!rig.cgiArrivals.WaitFor(before + 1)) {
          state.SkipWithError("no request");
          return;
        }
        v.push_back(std::chrono::duration<double>(rig.cgiArrivals.At(before) - start).count());
        if (!Pump([&rig] { return rig.Waiting() || !rig.hilo.Alive(); })) {
          state.SkipWithError("cycle did not finish");
          return;
        }
        const std::size_t ownBefore = ownArrivals.Count();
        const auto ownStart = Clock::now();
        own.GoAhead();
        if (!ownArrivals.WaitFor(ownBefore + 1)) {
          state.SkipWithError("no request of our own");
          return;
        }
        b.push_back(std::chrono::duration<double>(ownArrivals.At(ownBefore) - ownStart).count());
      }
      rounds.value.push_back(vb::Median(v));
      rounds.baseline.push_back(vb::Median(b));
      values.insert(values.end(), v.begin(), v.end());
      baselines.insert(baselines.end(), b.begin(), b.end());
    }
  }
  rounds.Report(state);
  state.counters["value_p99"] = vb::Quantile(values, 0.99);
  state.counters["baseline_p99"] = vb::Quantile(baselines, 0.99);
}
BENCHMARK(BM_GoAheadToRequest)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
