// Speed of the Windows build's network paths, each beside what a careful
// user writes with the system's own calls, in alternating rounds of one
// run, in one process, against one loopback server (kept connections):
//   Pull read: 100 MB read in 1 KB pieces through the layer's
//   InternetReadFile, against a blocking InternetOpenUrl/InternetReadFile
//   loop on a reused WinINet session.
//   CGI cycle: THilo's reply, 20 kB image, hand-off on the UI thread,
//   against two such blocking fetches (the reply into a string, the image
//   into a file) and a WIC decode of the file, in place.
// A raw Winsock read of the same 100 MB shows what the server gives at
// most. Plain C++ (Google Benchmark is not built for MinGW here); run by
// bench/run-wine under Wine. Prints each figure, its baseline and their
// ratio with the spread [min-max] over the rounds; exits 1 when a call
// failed, never on a figure's value.
//   wininet_bench [read|cycle]   both figures, or the one named
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincodec.h>
#include <wininet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/Images.h"
#include "support/LocalAddress.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"
#include "vercano/platform/Http.h"
#include "vercano/platform/System.h"
#include "vercano/platform/WinInet.h"

namespace {

namespace p = vercano::platform;
namespace ts = vercano::testsupport;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr std::size_t kHundredMegabytes = 100u * 1024u * 1024u;
constexpr int kCyclesPerRound = 300;

// ------------------------------------------------------------------ rounds

double Median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

struct Spread {
  double median = 0, min = 0, max = 0;
  explicit Spread(const std::vector<double>& samples)
      : median(Median(samples)),
        min(*std::min_element(samples.begin(), samples.end())),
        max(*std::max_element(samples.begin(), samples.end())) {}
};

// Seconds per call of the figure's work and of the baseline's, batch
// against batch, the order swapped every round, after one warm-up call of
// each. Empty when a call failed.
struct Rounds {
  std::vector<double> value;
  std::vector<double> baseline;
  bool ok = false;
};

Rounds TimePaired(int callsPerRound, const std::function<bool()>& value,
                  const std::function<bool()>& baseline) {
  Rounds rounds;
  const auto batch = [&](const std::function<bool()>& call) -> double {
    const auto start = Clock::now();
    for (int i = 0; i < callsPerRound; ++i) {
      if (!call()) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / callsPerRound;
  };
  if (!value() || !baseline()) return rounds;
  for (int round = 0; round < kRounds; ++round) {
    double v = 0;
    double b = 0;
    if (round % 2 == 0) {
      v = batch(value);
      b = batch(baseline);
    } else {
      b = batch(baseline);
      v = batch(value);
    }
    if (v < 0 || b < 0) return rounds;
    rounds.value.push_back(v);
    rounds.baseline.push_back(b);
  }
  rounds.ok = true;
  return rounds;
}

std::string Seconds(double s) {
  char text[32];
  if (s >= 1) {
    std::snprintf(text, sizeof text, "%.3f s", s);
  } else if (s >= 1e-3) {
    std::snprintf(text, sizeof text, "%.3f ms", s * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f us", s * 1e6);
  }
  return text;
}

std::string WithSpread(const Spread& s) {
  return Seconds(s.median) + " [" + Seconds(s.min) + " - " + Seconds(s.max) + "]";
}

// Prints one figure. speed: the ratio is baseline time / figure time (a
// speed, higher is faster); otherwise figure time / baseline time.
bool Report(const char* figure, const char* value, const char* baseline, const Rounds& rounds,
            bool speed, const char* target) {
  std::printf("%s\n", figure);
  if (!rounds.ok) {
    std::printf("  FAILED: a call of the figure or of its baseline did not succeed\n\n");
    return false;
  }
  std::vector<double> ratios;
  for (std::size_t i = 0; i < rounds.value.size(); ++i) {
    ratios.push_back(speed ? rounds.baseline[i] / rounds.value[i]
                           : rounds.value[i] / rounds.baseline[i]);
  }
  const Spread ratio(ratios);
  std::printf("  figure     %s  (%s)\n", WithSpread(Spread(rounds.value)).c_str(), value);
  std::printf("  baseline   %s  (%s)\n", WithSpread(Spread(rounds.baseline)).c_str(), baseline);
  std::printf("  ratio      %.2fx [%.2f - %.2f] %s over %d rounds; target %s\n\n", ratio.median,
              ratio.min, ratio.max, speed ? "speed (baseline time / figure time)"
                                          : "time (figure time / baseline time)",
              kRounds, target);
  return true;
}

// ------------------------------------------------------------------ system

// A handle of the system's WinINet, closed at the end of its scope.
struct SystemInternet {
  HINTERNET handle = nullptr;
  explicit SystemInternet(HINTERNET h) : handle(h) {}
  ~SystemInternet() {
    if (handle != nullptr) ::InternetCloseHandle(handle);
  }
  SystemInternet(const SystemInternet&) = delete;
  SystemInternet& operator=(const SystemInternet&) = delete;
};

constexpr DWORD kOwnFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                            INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI;

// Opens url on session and hands every piece of up to pieceSize bytes to
// take; false when a call failed.
template <typename Take>
bool SystemFetch(HINTERNET session, const std::string& url, DWORD pieceSize, Take take) {
  SystemInternet request(::InternetOpenUrlA(session, url.c_str(), nullptr, 0, kOwnFlags, 0));
  if (request.handle == nullptr) return false;
  std::vector<char> buffer(pieceSize);
  for (;;) {
    DWORD read = 0;
    if (::InternetReadFile(request.handle, buffer.data(), pieceSize, &read) == FALSE) return false;
    if (read == 0) return true;
    take(buffer.data(), read);
  }
}

// A COM object's reference, released at the end of its scope.
template <typename T>
struct Com {
  T* object = nullptr;
  Com() = default;
  ~Com() {
    if (object != nullptr) object->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T** out() { return &object; }
  T* operator->() const { return object; }
};

// The image decoded to 32-bit pixels with WIC, the factory made once.
class WicDecoder {
 public:
  WicDecoder() {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                       IID_IWICImagingFactory, reinterpret_cast<void**>(factory_.out()));
  }
  ~WicDecoder() {
    if (factory_.object != nullptr) factory_.object->Release();
    factory_.object = nullptr;
    ::CoUninitialize();
  }
  WicDecoder(const WicDecoder&) = delete;
  WicDecoder& operator=(const WicDecoder&) = delete;

  // The decoded image's width, 0 when it could not be decoded.
  UINT Decode(const std::wstring& path) {
    if (factory_.object == nullptr) return 0;
    Com<IWICBitmapDecoder> decoder;
    Com<IWICBitmapFrameDecode> frame;
    Com<IWICBitmapSource> converted;
    UINT width = 0;
    UINT height = 0;
    if (FAILED(factory_->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ,
                                                   WICDecodeMetadataCacheOnDemand,
                                                   decoder.out())) ||
        FAILED(decoder->GetFrame(0, frame.out())) || FAILED(frame->GetSize(&width, &height)) ||
        FAILED(::WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame.object,
                                        converted.out()))) {
      return 0;
    }
    pixels_.resize(static_cast<std::size_t>(width) * height * 4);
    if (FAILED(converted->CopyPixels(nullptr, width * 4, static_cast<UINT>(pixels_.size()),
                                     pixels_.data()))) {
      return 0;
    }
    return width;
  }

 private:
  Com<IWICImagingFactory> factory_;
  std::vector<BYTE> pixels_;
};

// ------------------------------------------------------------ async floor

// What WinINet's asynchronous mode costs by itself: a hand-written fetch
// on a kept asynchronous session, each call's completion waited for on an
// event made per fetch, the request's handle let go of before the next.
class AsyncFetcher {
 public:
  AsyncFetcher()
      : session_(::InternetOpenA("Quelvaro", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr,
                                 INTERNET_FLAG_ASYNC)) {
    if (session_.handle != nullptr) ::InternetSetStatusCallbackA(session_.handle, &OnStatus);
  }

  bool Fetch(const std::string& url, std::string& body) {
    State state;
    state.done = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const auto context = reinterpret_cast<DWORD_PTR>(&state);
    HINTERNET request = ::InternetOpenUrlA(session_.handle, url.c_str(), nullptr, 0, kOwnFlags,
                                           context);
    if (request == nullptr && ::GetLastError() == ERROR_IO_PENDING && Await(state)) {
      request = reinterpret_cast<HINTERNET>(state.result);
    }
    bool whole = request != nullptr;
    body.clear();
    std::vector<char> buffer(64 * 1024);
    while (whole) {
      // A pending read fills buffer and read before it completes.
      DWORD read = 0;
      if (::InternetReadFile(request, buffer.data(), 64 * 1024, &read) == FALSE) {
        whole = ::GetLastError() == ERROR_IO_PENDING && Await(state) && state.result != 0;
        if (!whole) break;
      }
      if (read == 0) break;
      body.append(buffer.data(), read);
    }
    if (request != nullptr) {
      const unsigned closings = state.closings.load();
      ::InternetCloseHandle(request);
      while (state.closings.load() == closings) ::WaitForSingleObject(state.done, 50);
    }
    ::CloseHandle(state.done);
    return whole;
  }

 private:
  struct State {
    HANDLE done = nullptr;
    std::atomic<unsigned> completions{0};
    std::atomic<unsigned> closings{0};
    DWORD_PTR result = 0;
  };

  // Takes the next completion, waiting 10 s at most.
  static bool Await(State& state) {
    for (int slices = 0; slices < 200; ++slices) {
      if (state.completions.exchange(0) != 0) return true;
      ::WaitForSingleObject(state.done, 50);
    }
    return false;
  }

  static void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD) {
    auto* state = reinterpret_cast<State*>(context);
    if (state == nullptr) return;
    if (status == INTERNET_STATUS_REQUEST_COMPLETE) {
      state->result = static_cast<INTERNET_ASYNC_RESULT*>(info)->dwResult;
      state->completions.fetch_add(1);
      ::SetEvent(state->done);
    } else if (status == INTERNET_STATUS_HANDLE_CLOSING) {
      state->closings.fetch_add(1);
      ::SetEvent(state->done);
    }
  }

  SystemInternet session_;
};

// The image address in a CGI reply (the first IMG SRC), empty when there
// is none.
std::string ImageAddressIn(const std::string& reply) {
  constexpr std::string_view kTag = "<IMG SRC=\"";
  const std::size_t start = reply.find(kTag);
  if (start == std::string::npos) return {};
  const std::size_t value = start + kTag.size();
  const std::size_t end = reply.find('"', value);
  if (end == std::string::npos) return {};
  return reply.substr(value, end - value);
}

// ------------------------------------------------------------------ split

// Where a cycle's time goes: the cycle's steps one by one, as THilo takes
// them, beside the hand-written fetches' same steps, in alternating rounds.
// Prints each step's time per cycle (median of the rounds' means, with
// their spread) and its ratio; the rest of a THilo cycle (the hand-off and
// the thread's wake-ups) is the whole cycle less these steps.
class StepClock {
 public:
  explicit StepClock(std::size_t steps) : total_(steps, Clock::duration::zero()) {}
  // Adds the time since the last Mark (or Restart) to step.
  void Mark(std::size_t step) {
    const auto now = Clock::now();
    total_[step] += now - last_;
    last_ = now;
  }
  void Restart() { last_ = Clock::now(); }
  double MeanSeconds(std::size_t step, int calls) const {
    return std::chrono::duration<double>(total_[step]).count() / calls;
  }
  void Clear() { std::fill(total_.begin(), total_.end(), Clock::duration::zero()); }

 private:
  std::vector<Clock::duration> total_;
  Clock::time_point last_ = Clock::now();
};

enum Step : std::size_t {
  kSession, kCgiOpen, kCgiRead, kCgiClose, kImageOpen, kImageRead, kFileWrite, kImageClose,
  kDecode, kSteps
};
constexpr const char* kStepNames[kSteps] = {
    "session open", "CGI open+request", "CGI read", "CGI close", "image open+request",
    "image read", "file write", "image close", "decode"};

// One cycle's steps through the package's calls, as THilo takes them.
bool PackageSteps(StepClock& clock, const std::string& cgiUrl, const std::string& file,
                  p::TInternetCancel& cancel) {
  clock.Restart();
  p::TInternetHandle session(p::InternetOpenA("Quelvaro", INTERNET_OPEN_TYPE_PRECONFIG,
                                              nullptr, nullptr, 0));
  const p::TTransferLimits limits = p::InternetSessionLimits();
  p::InternetSetOptionA(session.get(), p::INTERNET_OPTION_TRANSFER_LIMITS, &limits, sizeof limits);
  p::InternetSetOptionA(session.get(), p::INTERNET_OPTION_CANCEL, &cancel, sizeof cancel);
  clock.Mark(kSession);
  std::string reply;
  {
    p::TInternetHandle request(p::InternetOpenUrlA(session.get(), cgiUrl.c_str(), nullptr, 0,
                                                   INTERNET_FLAG_RELOAD, 0));
    if (!request) return false;
    clock.Mark(kCgiOpen);
    char piece[1024];
    p::DWORD read = 0;
    while (p::InternetReadFile(request.get(), piece, sizeof piece, &read) != 0 && read > 0) {
      reply.append(piece, read);
    }
    clock.Mark(kCgiRead);
  }
  clock.Mark(kCgiClose);
  const std::string image = ImageAddressIn(reply);
  if (image.empty()) return false;
  {
    p::TInternetHandle request(p::InternetOpenUrlA(session.get(), image.c_str(), nullptr, 0,
                                                   INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_AUTH, 0));
    if (!request) return false;
    clock.Mark(kImageOpen);
    p::TTextFile out;
    out.Assign(file);
    out.RewriteInPlace();
    clock.Mark(kFileWrite);
    char piece[1024];
    p::DWORD read = 0;
    for (;;) {
      if (p::InternetReadFile(request.get(), piece, sizeof piece, &read) == 0 || read == 0) break;
      clock.Mark(kImageRead);
      out.Write(std::string_view(piece, read));
      clock.Mark(kFileWrite);
    }
    clock.Mark(kImageRead);
    out.Close();
    clock.Mark(kFileWrite);
  }
  clock.Mark(kImageClose);
  const bool decoded = p::TPictureData::FromFile(file).Width() == 1;
  clock.Mark(kDecode);
  return decoded;
}

// The same steps, hand-written on the kept blocking session.
bool HandWrittenSteps(StepClock& clock, HINTERNET own, const std::string& cgiUrl,
                      const std::filesystem::path& file, WicDecoder& wic) {
  clock.Restart();
  clock.Mark(kSession);  // kept from the start
  std::string reply;
  {
    SystemInternet request(::InternetOpenUrlA(own, cgiUrl.c_str(), nullptr, 0, kOwnFlags, 0));
    if (request.handle == nullptr) return false;
    clock.Mark(kCgiOpen);
    std::vector<char> buffer(4096);
    DWORD read = 0;
    while (::InternetReadFile(request.handle, buffer.data(), 4096, &read) != FALSE && read > 0) {
      reply.append(buffer.data(), read);
    }
    clock.Mark(kCgiRead);
  }
  clock.Mark(kCgiClose);
  const std::string image = ImageAddressIn(reply);
  if (image.empty()) return false;
  {
    SystemInternet request(::InternetOpenUrlA(own, image.c_str(), nullptr, 0, kOwnFlags, 0));
    if (request.handle == nullptr) return false;
    clock.Mark(kImageOpen);
    std::FILE* out = _wfopen(file.wstring().c_str(), L"wb");
    if (out == nullptr) return false;
    clock.Mark(kFileWrite);
    std::vector<char> buffer(64 * 1024);
    DWORD read = 0;
    for (;;) {
      if (::InternetReadFile(request.handle, buffer.data(), 64 * 1024, &read) == FALSE || read == 0) break;
      clock.Mark(kImageRead);
      std::fwrite(buffer.data(), 1, read, out);
      clock.Mark(kFileWrite);
    }
    clock.Mark(kImageRead);
    std::fclose(out);
    clock.Mark(kFileWrite);
  }
  clock.Mark(kImageClose);
  const bool decoded = wic.Decode(file.wstring()) == 1;
  clock.Mark(kDecode);
  return decoded;
}

// Prints the split; cycleSeconds: the whole THilo cycle's median, for the
// rest. False when a call failed.
bool ReportSplit(HINTERNET own, const std::string& cgiUrl, ts::TempDir& dir, WicDecoder& wic,
                 double cycleSeconds) {
  p::TInternetCancel cancel;
  const std::string packageFile = dir.File("split.gif").string();
  const std::filesystem::path ownFile = dir.File("split-own.gif");
  StepClock package(kSteps);
  StepClock handWritten(kSteps);
  std::vector<std::vector<double>> ours(kSteps);
  std::vector<std::vector<double>> theirs(kSteps);
  const auto batch = [&](auto&& steps, StepClock& clock, std::vector<std::vector<double>>& out) {
    clock.Clear();
    for (int i = 0; i < kCyclesPerRound; ++i) {
      if (!steps()) return false;
    }
    for (std::size_t s = 0; s < kSteps; ++s) out[s].push_back(clock.MeanSeconds(s, kCyclesPerRound));
    return true;
  };
  const auto packageBatch = [&] {
    return batch([&] { return PackageSteps(package, cgiUrl, packageFile, cancel); }, package, ours);
  };
  const auto ownBatch = [&] {
    return batch([&] { return HandWrittenSteps(handWritten, own, cgiUrl, ownFile, wic); },
                 handWritten, theirs);
  };
  for (int round = 0; round < kRounds; ++round) {
    const bool ok = round % 2 == 0 ? packageBatch() && ownBatch() : ownBatch() && packageBatch();
    if (!ok) {
      std::printf("  FAILED: a step of the split did not succeed\n\n");
      return false;
    }
  }
  std::printf("  split of a cycle, per step (median of %d rounds [min - max]):\n", kRounds);
  std::printf("    %-20s %-34s %-34s %s\n", "step", "package", "hand-written", "ratio");
  double packageSum = 0;
  double ownSum = 0;
  for (std::size_t s = 0; s < kSteps; ++s) {
    const Spread a(ours[s]);
    const Spread b(theirs[s]);
    packageSum += a.median;
    ownSum += b.median;
    char ratio[16] = "-";
    if (b.median > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", a.median / b.median);
    std::printf("    %-20s %-34s %-34s %s\n", kStepNames[s], WithSpread(a).c_str(),
                WithSpread(b).c_str(), ratio);
  }
  std::printf("    %-20s %-34s %-34s\n", "sum of the steps", Seconds(packageSum).c_str(),
              Seconds(ownSum).c_str());
  std::printf("    %-20s %-34s\n\n", "rest of a cycle", Seconds(cycleSeconds - packageSum).c_str());
  return true;
}

// ------------------------------------------------------------- raw socket

// The server's ceiling: one GET on a socket of one's own, read in 64 KB
// pieces until the head and bodyBytes of body are in; false when the
// connection failed or ended first.
bool RawSocketGet(std::uint16_t port, const std::string& path, std::size_t bodyBytes) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.S_un.S_addr = ::htonl(INADDR_LOOPBACK);
  bool whole = false;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(s, request.data(), static_cast<int>(request.size()), 0) ==
          static_cast<int>(request.size())) {
    std::vector<char> buffer(64 * 1024);
    std::string head;  // until its blank line
    std::size_t body = 0;
    while (!whole) {
      const int got = ::recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
      if (got <= 0) break;
      std::size_t bodyStart = 0;
      if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        const std::size_t before = head.size();
        head.append(buffer.data(), static_cast<std::size_t>(got));
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        bodyStart = end + 4 - before;
        head.resize(end + 4);
      }
      body += static_cast<std::size_t>(got) - bodyStart;
      whole = body >= bodyBytes;
    }
  }
  ::closesocket(s);
  return whole;
}

// ------------------------------------------------------------------ figures

std::shared_ptr<const std::string> HundredMegabytes() {
  auto body = std::make_shared<std::string>(kHundredMegabytes, '\0');
  for (std::size_t i = 0; i < body->size(); ++i) (*body)[i] = static_cast<char>((i * 131) >> 3);
  return body;
}

bool PullRead(ts::LoopbackServer& server, HINTERNET own) {
  const std::string url = server.Url("/100mb");
  p::TInternetHandle session(p::InternetOpenA("Quelvaro", INTERNET_OPEN_TYPE_PRECONFIG,
                                              nullptr, nullptr, 0));
  const auto package = [&] {
    p::TInternetHandle request(p::InternetOpenUrlA(session.get(), url.c_str(), nullptr, 0,
                                                   INTERNET_FLAG_RELOAD, 0));
    char buffer[1024];
    std::size_t total = 0;
    p::DWORD read = 0;
    while (p::InternetReadFile(request.get(), buffer, sizeof buffer, &read) != 0 && read > 0) {
      total += read;
    }
    return total == kHundredMegabytes;
  };
  const auto handWritten = [&] {
    std::size_t total = 0;
    return SystemFetch(own, url, 1024, [&](const char*, DWORD n) { total += n; }) &&
           total == kHundredMegabytes;
  };
  const bool read = Report("pull read of 100 MB in 1 KB pieces", "the package's InternetReadFile",
                           "blocking InternetOpenUrl + InternetReadFile loop, reused session",
                           TimePaired(1, package, handWritten), true, ">= 0.95x");
  // What the server gives at most, beside the same hand-written loop.
  const auto raw = [&] { return RawSocketGet(server.Port(), "/100mb", kHundredMegabytes); };
  const bool ceiling =
      Report("server ceiling: the same 100 MB", "hand-written InternetReadFile loop",
             "raw Winsock GET, 64 KB recv; the same hand-written InternetReadFile loop", TimePaired(1, handWritten, raw), true,
             "none: the server is not the bottleneck while the ratio is well below 1");
  return read && ceiling;
}

// Handles the UI thread's queue until done(), without sleeping between
// looks: the end of a cycle is no queue item that would wake the loop.
bool Pump(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    p::Application->ProcessMessages();
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
}

bool CgiCycle(ts::LoopbackServer& server, HINTERNET own) {
  ts::TempDir dir;
  server.SetReply("/banner.gif", ts::Reply::Ok(ts::Gif(10, 13, 26, 20 * 1024), "image/gif"));
  const std::string reply = "<A HREF=\"http://ads.example/\"><IMG SRC=\"" +
                            server.Url("/banner.gif") + "\" ALT=\"Bench\"></A>";
  server.SetReply("/cgi", ts::Reply::Ok(reply));
  server.SetReply("/own", ts::Reply::Ok(reply));

  ts::UseLocalAddress("bench-host", "127.0.0.1");
  p::TPicture picture;
  std::array<char, 256> link{};
  std::array<char, 256> alt{};
  const std::filesystem::path packageFile = dir.File("banner.gif");
  p::TThreadRef<vercano::THilo> hilo = vercano::THilo::Crear(
      &picture, server.Url("/cgi?ip=$remote_addr"), packageFile.string(), 0, link, alt);
  const auto waiting = [&] {
    auto t = hilo.Lock();
    return t && !t->Repetir;
  };
  const auto package = [&] {
    if (auto t = hilo.Lock()) {
      t->Repetir = true;
    } else {
      return false;
    }
    return Pump([&] { return waiting() || !hilo.Alive(); }) && hilo.Alive();
  };

  WicDecoder wic;
  const std::string ownUrl = server.Url("/own?ip=127.0.0.1");
  const std::filesystem::path ownFile = dir.File("own.gif");
  std::string ownReply;
  const auto handWritten = [&] {
    ownReply.clear();
    if (!SystemFetch(own, ownUrl, 4096, [&](const char* bytes, DWORD n) { ownReply.append(bytes, n); })) {
      return false;
    }
    const std::string image = ImageAddressIn(ownReply);
    if (image.empty()) return false;
    std::FILE* file = _wfopen(ownFile.wstring().c_str(), L"wb");
    if (file == nullptr) return false;
    const bool fetched = SystemFetch(own, image, 64 * 1024, [&](const char* bytes, DWORD n) {
      std::fwrite(bytes, 1, n, file);
    });
    if (std::fclose(file) != 0 || !fetched) return false;
    return wic.Decode(ownFile.wstring()) == 1;
  };

  const Rounds rounds = TimePaired(kCyclesPerRound, package, handWritten);
  const bool shown = picture.Width() == 1;
  const bool reported = Report(
      "one CGI cycle (reply, 20 kB image, hand-off on the UI thread)", "THilo",
      "two blocking WinINet fetches on a reused session + a WIC decode", rounds, false,
      "<= 1.15x");
  const bool split = rounds.ok && ReportSplit(own, server.Url("/cgi?ip=127.0.0.1"), dir, wic,
                                              Spread(rounds.value).median);

  // The cycle's parts, each beside its hand-written counterpart: where a
  // cycle's time goes.
  p::TNMHTTP http(p::Application);
  const std::string imageUrl = server.Url("/banner.gif");
  std::string ownImage;
  const auto ownImageFetch = [&] {
    ownImage.clear();
    return SystemFetch(own, imageUrl, 64 * 1024, [&](const char* bytes, DWORD n) {
             ownImage.append(bytes, n);
           }) && ownImage.size() > 20 * 1024;
  };
  const bool fetch = Report(
      "  part: the 20 kB image fetched", "TNMHTTP::Get", "blocking WinINet fetch, reused session",
      TimePaired(kCyclesPerRound,
                 [&] {
                   http.Get(imageUrl);
                   return http.Body.size() > 20 * 1024;
                 },
                 ownImageFetch),
      false, "none (a part)");
  AsyncFetcher async;
  std::string asyncImage;
  const bool floor = Report(
      "  part: the 20 kB image fetched, WinINet's asynchronous mode by itself",
      "hand-written asynchronous fetch, kept session", "blocking WinINet fetch, reused session",
      TimePaired(kCyclesPerRound,
                 [&] { return async.Fetch(imageUrl, asyncImage) && asyncImage.size() > 20 * 1024; },
                 ownImageFetch),
      false, "none (the floor of the package's fetch)");
  // Whether each side keeps its connection from one fetch to the next.
  const auto connectionsPer = [&](const std::function<bool()>& fetchOnce) {
    constexpr int kFetches = 50;
    const std::size_t before = server.AcceptedConnections();
    for (int i = 0; i < kFetches; ++i) {
      if (!fetchOnce()) return -1.0;
    }
    return static_cast<double>(server.AcceptedConnections() - before) / kFetches;
  };
  std::printf("  new connections per image fetch: TNMHTTP::Get %.2f, hand-written %.2f\n\n",
              connectionsPer([&] {
                http.Get(imageUrl);
                return true;
              }),
              connectionsPer([&] {
                return SystemFetch(own, imageUrl, 64 * 1024, [](const char*, DWORD) {});
              }));
  const bool decode = Report(
      "  part: the image decoded from its file", "TPictureData::FromFile",
      "WIC decode, factory made once",
      TimePaired(kCyclesPerRound,
                 [&] { return p::TPictureData::FromFile(ownFile.string()).Width() == 1; },
                 [&] { return wic.Decode(ownFile.wstring()) == 1; }),
      false, "none (a part)");

  // Ends the thread: with no image file to write the next hand-off fails.
  std::error_code ignored;
  std::filesystem::remove(packageFile, ignored);
  std::filesystem::create_directory(packageFile, ignored);
  ts::PumpUntil([&] {
    if (auto t = hilo.Lock()) t->Repetir = true;
    return !hilo.Alive();
  }, std::chrono::seconds(60));
  ts::UseRealLocalAddress();
  if (!shown) std::printf("  FAILED: the package's picture was not loaded\n");
  return reported && split && shown && fetch && floor && decode;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  WSADATA wsa{};
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  ts::LoopbackServer server;
  server.SetKeepAlive(true);
  ts::Reply big;
  big.sharedBody = HundredMegabytes();
  server.SetReply("/100mb", big);

  SystemInternet own(::InternetOpenA("Quelvaro", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  if (own.handle == nullptr) return 1;
  std::printf("%d rounds each, figure and baseline alternating, one process, one loopback server\n\n",
              kRounds);
  std::fflush(stdout);
  const bool read = only == "cycle" || PullRead(server, own.handle);
  std::fflush(stdout);
  const bool cycle = only == "read" || CgiCycle(server, own.handle);
  std::fflush(stdout);
  ::WSACleanup();
  return read && cycle ? 0 : 1;
}
