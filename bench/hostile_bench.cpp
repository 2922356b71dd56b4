// What a hostile or failing banner server costs the host:
//   - the peak memory of a host fed a 2 GB CGI reply, a 2 GB image and a
//     100 MB page, each in a process of its own, beside the same host that
//     only starts (the idle host); each is set against the idle host plus
//     the bound the thread keeps to;
//   - the requests per minute that one banner page thread sends to a page
//     address answering 404 and to a port that closes every connection at
//     once, in the first minute and after it, beside a plain retry loop
//     (what the thread did before it backed off: the next GET at once).
// The servers stream their bodies from a generator, so no 2 GB buffer
// exists anywhere in the process.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "closing_port.h"
#include "reliability_support.h"
#include "support/Images.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"
#include "vercano/platform/Http.h"
#include "vercano/webbanner.h"

namespace {

namespace p = vercano::platform;
namespace ts = vercano::testsupport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kTwoGigabytes = std::size_t{2} << 30;
constexpr std::size_t kHundredMegabytes = std::size_t{100} << 20;

// A loopback server whose big bodies come from a generator, 64 KiB at a
// time, for as long as the client reads.
class StreamingServer {
 public:
  StreamingServer() {
    const std::string gif = ts::Gif(10, 20, 30);
    server_.Get("/cgi", [this](const httplib::Request&, httplib::Response& res) {
      Count();
      res.set_content(Banner(Url("/small.gif")), "text/html");
    });
    server_.Get("/cgi-huge", [this](const httplib::Request&, httplib::Response& res) {
      Count();
      Stream(res, kTwoGigabytes, Banner(Url("/small.gif")), "text/html");
    });
    server_.Get("/cgi-huge-image", [this](const httplib::Request&, httplib::Response& res) {
      Count();
      res.set_content(Banner(Url("/huge.gif")), "text/html");
    });
    server_.Get("/small.gif", [this, gif](const httplib::Request&, httplib::Response& res) {
      Count();
      res.set_content(gif, "image/gif");
    });
    server_.Get("/huge.gif", [this, gif](const httplib::Request&, httplib::Response& res) {
      Count();
      Stream(res, kTwoGigabytes, gif, "image/gif");
    });
    server_.Get("/page", [this](const httplib::Request&, httplib::Response& res) {
      Count();
      res.set_content("<p>a page</p>", "text/html");
    });
    server_.Get("/page-huge", [this](const httplib::Request&, httplib::Response& res) {
      Count();
      // No length announced: the client finds out only by counting.
      res.set_chunked_content_provider("text/html", [](std::size_t, httplib::DataSink& sink) {
        static const std::string piece(64 * 1024, 'p');
        for (std::size_t sent = 0; sent < kHundredMegabytes; sent += piece.size()) {
          if (!sink.write(piece.data(), piece.size())) return false;
        }
        sink.done();
        return true;
      });
    });
    server_.Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
      Count();
      res.status = 404;
      res.set_content("<h1>Not Found</h1>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections wait in the backlog until
    // the loop takes them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StreamingServer() {
    server_.stop();
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Requests() const { return requests_.load(); }

 private:
  static std::string Banner(const std::string& image) {
    return "<A HREF=\"http://example.com/\"><IMG SRC=\"" + image + "\" ALT=\"banner\"></A>";
  }
  // length bytes: head first, then filler.
  static void Stream(httplib::Response& res, std::size_t length, std::string head,
                     const char* type) {
    res.set_content_provider(length, type,
                             [head](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               static const std::string filler(64 * 1024, ' ');
                               if (offset < head.size()) {
                                 return sink.write(head.data() + offset, head.size() - offset);
                               }
                               return sink.write(filler.data(), filler.size());
                             });
  }
  void Count() { requests_.fetch_add(1); }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

double PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

enum class Feed { Idle, HugeReply, HugeImage, HugePage };

// One host in a child process of its own, fed one thing; the child's peak.
double PeakOfHost(Feed feed) {
  const auto outcome = vercano::reliability::RunInChild(
      [feed](vercano::reliability::ChildChecks& check) {
        StreamingServer server;
        ts::TempDir dir;
        p::TPicture picture;
        std::array<char, 256> link{};
        std::array<char, 256> alt{};
        const char* cgi = feed == Feed::HugeReply   ? "/cgi-huge"
                          : feed == Feed::HugeImage ? "/cgi-huge-image"
                                                    : "/cgi";
        std::atomic<bool> ended{false};
        struct Ends {
          std::atomic<bool>* ended;
          void OnEnd(p::TObject*) { ended->store(true); }
        } ends{&ended};
        auto hilo = vercano::THilo::Crear(&picture, server.Url(cgi), dir.File("image").string(),
                                          0, link, alt,
                                          p::TNotifyEvent::Bind<&Ends::OnEnd>(&ends));
        vercano::VercanoWeb web(nullptr);
        web.SetDireccion(server.Url(feed == Feed::HugePage ? "/page-huge" : "/page"));
        web.CargarImagen(dir.File("page.html").string());
        bool done = false;
        if (feed == Feed::HugeImage) {
          done = ts::PumpUntil([&] { return ended.load(); }, 120s);
        } else if (feed == Feed::HugePage) {
          // Several attempts, each of which reads up to the bound.
          done = ts::PumpUntil([&] { return server.Requests() >= 8; }, 120s);
        } else {
          done = ts::PumpUntil([&] { return link[0] != '\0' && web.DocumentCount() > 0; }, 120s);
        }
        check.Expect(done, "the scenario did not finish");
        check.Note("peak_mib=" + std::to_string(PeakMiB()));
        p::Application->Shutdown(10s);
      },
      300s);
  for (const std::string& note : outcome.notes) {
    if (note.rfind("peak_mib=", 0) == 0) return std::stod(note.substr(9));
  }
  return -1;
}

void BM_HostilePeakMemory(benchmark::State& state) {
  const auto feed = static_cast<Feed>(state.range(0));
  const double caps[] = {0, double(vercano::TAjustesHilo().MaxRespuesta) / (1 << 20),
                         double(vercano::TAjustesHilo().MaxImagen) / (1 << 20),
                         double(vercano::TAjustesBanner().MaxPagina) / (1 << 20)};
  // Alternating rounds: the idle host and the fed one, each in its own child.
  std::vector<double> fed;
  std::vector<double> idle;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      idle.push_back(PeakOfHost(Feed::Idle));
      fed.push_back(PeakOfHost(feed));
    }
  }
  std::sort(fed.begin(), fed.end());
  std::sort(idle.begin(), idle.end());
  const double cap = caps[static_cast<int>(feed)];
  state.counters["peak_mib"] = fed[fed.size() / 2];
  state.counters["peak_min_mib"] = fed.front();
  state.counters["peak_max_mib"] = fed.back();
  state.counters["idle_mib"] = idle[idle.size() / 2];
  state.counters["cap_mib"] = cap;
  state.counters["ratio"] = fed[fed.size() / 2] / (idle[idle.size() / 2] + cap);
  // The image goes to disk, not to memory: its bound is the file's.
  state.counters["cap_in_memory"] = feed == Feed::HugeImage ? 0 : 1;
}
BENCHMARK(BM_HostilePeakMemory)
    ->Arg(static_cast<int>(Feed::HugeReply))
    ->Arg(static_cast<int>(Feed::HugeImage))
    ->Arg(static_cast<int>(Feed::HugePage))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);


// Requests one banner page thread sends to a failing address: in the first
// minute, and per minute from then on. Baseline: a plain loop that repeats
// the GET at once, timed for five seconds and scaled to a minute.
void BM_RetriesPerMinute(benchmark::State& state) {
  const bool notFound = state.range(0) == 0;
  for (auto _ : state) {
    StreamingServer server;
    vercano::bench::ClosingPort closing;
    const auto requests = [&] { return notFound ? server.Requests() : closing.Accepted(); };
    const std::string address = notFound ? server.Url("/missing") : closing.Url();

    // The plain loop first, in the same process, on the same address.
    const int plainBefore = requests();
    {
      p::TNMHTTP http(nullptr);
      const auto until = Clock::now() + 5s;
      while (Clock::now() < until) {
        try {
          http.Get(address);
        } catch (const std::exception&) {
        }
      }
    }
    const double plainPerMinute = (requests() - plainBefore) * 12.0;

    ts::TempDir dir;
    const int before = requests();
    const auto start = Clock::now();
    vercano::VercanoWeb web(nullptr);
    web.SetDireccion(address);
    web.CargarImagen(dir.File("page.html").string());
    ts::PumpUntil([&] { return Clock::now() >= start + 60s; }, 61s);
    const int firstMinute = requests() - before;
    const auto total = std::chrono::seconds(vercano::bench::BackOffSeconds());
    ts::PumpUntil([&] { return Clock::now() >= start + total; }, total + 1s);
    const int later = requests() - before - firstMinute;
    const double laterMinutes = std::chrono::duration<double>(total - 60s).count() / 60.0;

    state.counters["first_minute"] = firstMinute;
    state.counters["per_minute_after"] = later / laterMinutes;
    state.counters["plain_per_minute"] = plainPerMinute;
  }
}
BENCHMARK(BM_RetriesPerMinute)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
