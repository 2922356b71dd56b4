// A program whose UI thread runs the application's loop while banner
// threads sit in one blocking state each (or all of them at once); once they
// are there, another thread ends the application the way a host does
// (Terminate), the loop returns and the process exits. Used by the shutdown
// test (which only needs the process to end, and end cleanly) and by the
// benchmark (which measures how long that takes).
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"
#include "support/LocalAddress.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "vercano/Hilo.h"
#include "vercano/HiloBanner.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"
#include "vercano/platform/WinSock.h"

namespace vercano::shutdownstates {

namespace p = platform;
namespace ts = testsupport;
using namespace std::chrono_literals;

enum class WorkerState {
  BannerFetching,         // in a GET the server never answers
  BannerRetrying,         // retrying its GET against a port where nothing listens
  BannerPausing,          // in a ten-minute pause after its page
  BannerWaiting,          // waiting for a go-ahead that never comes
  BannerInSynchronize,    // its report queued while the UI thread is busy
  BannerInMessageBox,     // its "Error de E/S" box open on the UI thread
  CgiFetching,            // asking a CGI that never answers
  CgiPausing,             // in a ten-minute pause after its hand-off
  CgiWaiting,             // waiting for the host's go-ahead
  CgiRetrying,            // in a ten-minute back-off between failed cycles (Reintentar)
  CgiInSynchronize,       // its hand-off queued while the UI thread is busy
  All,                    // one thread in each of the states above at once
  NoWorker,               // none at all: what ending the program costs by itself
};

struct NamedState {
  const char* name;
  WorkerState state;
};

inline constexpr NamedState kWorkerStates[] = {
    {"BannerFetching", WorkerState::BannerFetching},
    {"BannerRetrying", WorkerState::BannerRetrying},
    {"BannerPausing", WorkerState::BannerPausing},
    {"BannerWaiting", WorkerState::BannerWaiting},
    {"BannerInSynchronize", WorkerState::BannerInSynchronize},
    {"BannerInMessageBox", WorkerState::BannerInMessageBox},
    {"CgiFetching", WorkerState::CgiFetching},
    {"CgiPausing", WorkerState::CgiPausing},
    {"CgiWaiting", WorkerState::CgiWaiting},
    {"CgiRetrying", WorkerState::CgiRetrying},
    {"CgiInSynchronize", WorkerState::CgiInSynchronize},
    {"All", WorkerState::All},
};

inline std::int64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

constexpr int kTenMinutes = 600000;
constexpr auto kReachDeadline = 10s;

// A banner page thread that says when its report is about to be marshalled.
class ReportingBanner : public THiloBanner {
 public:
  using THiloBanner::THiloBanner;
  std::atomic<bool> reporting{false};
  bool Reported() const { return FFinalizado.load(); }
  bool WaitingForGoAhead() const { return FFinalizado.load() && !FRecargar.load(); }

 protected:
  void HazFinalizar() override {
    reporting.store(true);
    THiloBanner::HazFinalizar();
  }
};

// Whether the threads of a program are where they should be. Some checks
// read what only the UI thread may touch (the host's buffers): those run on
// the UI thread, in work the ender queues while the loop is free.
struct Reach {
  std::function<bool()> check;
  bool onUIThread = false;
};

// Everything one program sets up; lives on the UI thread's stack.
class Rig {
 public:
  Rig() {
    ts::UseLocalAddress("shutdown-host", "10.9.8.7");
    server.SetReply("/page", ts::Reply::Ok("<p>banner</p>"));
    server.SetReply("/silent-page", ts::Reply::NeverAnswer());
    server.SetReply("/silent-cgi", ts::Reply::NeverAnswer());
    server.SetReply("/failing-cgi", ts::Reply::Status(500));
    server.SetReply("/img", ts::Reply::Ok(reliability::Gif(1, 2, 3), "image/gif"));
    server.SetReply("/cgi", ts::Reply::Ok("<A HREF=\"L\"><IMG SRC=\"" + server.Url("/img") +
                                         "\" ALT=\"A\"></A>"));
    p::Application->SetMessageBoxPresenter(
        [this](const p::AnsiString&, const p::AnsiString&, p::UINT) {
          // A modal box that closes when the application is asked to end.
          boxOpen_.store(true);
          while (!p::Application->Terminated()) std::this_thread::sleep_for(1ms);
          return p::IDOK;
        });
  }
  ~Rig() { p::Application->SetMessageBoxPresenter({}); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The states whose threads start before the loop runs; for All, the
  // ones that block the UI thread (the box, Synchronize) start later, from
  // the loop, once the others are in place (StartLate).
  std::vector<Reach> StartEarly(WorkerState state) {
    std::vector<Reach> reached;
    if (state == WorkerState::NoWorker) return reached;
    if (state != WorkerState::All) {
      if (state == WorkerState::BannerInSynchronize || state == WorkerState::CgiInSynchronize) {
        // Queued before the thread starts, so it comes before the report
        // or hand-off in the queue.
        QueueBusyWork();
      }
      reached.push_back(StartOne(state));
      return reached;
    }
    for (const NamedState& named : kWorkerStates) {
      if (!BlocksTheUIThread(named.state) && named.state != WorkerState::All &&
          named.state != WorkerState::NoWorker) {
        reached.push_back(StartOne(named.state));
      }
    }
    return reached;
  }

  // For All, once the others are in place: the thread whose box blocks
  // the UI thread (from the loop), then, once the box is open, the two
  // whose report and hand-off then wait in the queue behind it.
  Reach StartBox() { return StartOne(WorkerState::BannerInMessageBox); }
  bool BoxOpen() const { return boxOpen_.load(); }
  std::vector<Reach> StartBehindTheBox() {
    return {StartOne(WorkerState::BannerInSynchronize), StartOne(WorkerState::CgiInSynchronize)};
  }

  static bool BlocksTheUIThread(WorkerState state) {
    return state == WorkerState::BannerInMessageBox || state == WorkerState::BannerInSynchronize ||
           state == WorkerState::CgiInSynchronize;
  }

  ts::LoopbackServer server;
  ts::TempDir dir;

 private:
  struct CgiHost {
    p::TPicture picture;
    std::array<char, 64> link{};
    std::array<char, 64> alt{};
    p::TThreadRef<THilo> hilo;
  };

  static void OnLoad(void*, p::TObject*) {}

  p::TThreadRef<ReportingBanner> StartBanner(const std::string& url, int pause,
                                             const std::string& file) {
    auto* thread = new ReportingBanner(url, pause, file);
    auto ref = thread->Ref<ReportingBanner>();
    thread->SetAlfinalizar(p::TNotifyEvent(&Rig::OnLoad, nullptr));
    thread->Resume();
    return ref;
  }

  // Returns the host and the path of its image file.
  std::pair<CgiHost*, std::string> StartCgi(const std::string& cgi, int pause,
                                            const TAjustesHilo& ajustes = {}) {
    auto& host = *cgiHosts_.emplace_back(std::make_unique<CgiHost>());
    const std::string file = dir.File("image" + std::to_string(cgiHosts_.size()) + ".gif").string();
    host.hilo = THilo::Crear(&host.picture, cgi, file, pause, host.link, host.alt, {}, ajustes);
    return {&host, file};
  }

  // Host work that keeps the UI thread busy from before the report or
  // hand-off of the thread in a "in Synchronize" state is marshalled
  // (busyFrom_) until the application is asked to end, so that it waits
  // in the queue. busy_ tells that the work runs and busyFrom_ holds.
  void QueueBusyWork() {
    p::Application->Queue([this] {
      const auto until = std::chrono::steady_clock::now() + kReachDeadline;
      while (!(busyFrom_ && busyFrom_()) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      busy_.store(true);
      while (!p::Application->Terminated()) std::this_thread::sleep_for(1ms);
    });
  }

  // The UI thread is blocked: by the busy work, or by the open box.
  bool UIBlocked() const { return busy_.load() || boxOpen_.load(); }

  Reach StartOne(WorkerState state) {
    const std::string n = std::to_string(started_++);
    switch (state) {
      case WorkerState::BannerFetching: {
        auto ref = StartBanner(server.Url("/silent-page"), 0, dir.File("f" + n + ".html").string());
        return {[this, ref] { return ref.Alive() && CountFor("/silent-page") > 0; }};
      }
      case WorkerState::BannerRetrying: {
        // Alive and not reported: it can only be retrying.
        auto ref = StartBanner(ts::ClosedPortUrl("/page"), 0, dir.File("r" + n + ".html").string());
        return {[ref] {
          auto t = ref.Lock();
          return t && !t->reporting.load();
        }};
      }
      case WorkerState::BannerPausing: {
        auto ref = StartBanner(server.Url("/page"), kTenMinutes, dir.File("p" + n + ".html").string());
        return {[ref] {
          auto t = ref.Lock();
          return t && t->Reported();
        }};
      }
      case WorkerState::BannerWaiting: {
        auto ref = StartBanner(server.Url("/page"), 0, dir.File("w" + n + ".html").string());
        return {[ref] {
          auto t = ref.Lock();
          return t && t->WaitingForGoAhead();
        }};
      }
      case WorkerState::BannerInSynchronize: {
        auto ref = StartBanner(server.Url("/page"), 0, dir.File("s" + n + ".html").string());
        const auto marshalling = [ref] {
          auto t = ref.Lock();
          return t && t->reporting.load() && !t->Reported();
        };
        busyFrom_ = marshalling;
        return {[this, marshalling] { return marshalling() && UIBlocked(); }};
      }
      case WorkerState::BannerInMessageBox: {
        // The page cannot be stored: its directory and the parent are missing.
        const std::string file = (dir.File("missing" + n) / "level" / "page.html").string();
        auto ref = StartBanner(server.Url("/page"), 0, file);
        return {[this, ref] { return ref.Alive() && boxOpen_.load(); }};
      }
      case WorkerState::CgiFetching: {
        auto [host, file] = StartCgi(server.Url("/silent-cgi"), 0);
        return {[this, host = host] { return host->hilo.Alive() && CountFor("/silent-cgi") > 0; }};
      }
      case WorkerState::CgiPausing: {
        auto [host, file] = StartCgi(server.Url("/cgi"), kTenMinutes);
        return {[host = host] { return host->hilo.Alive() && host->link[0] == 'L'; }, true};
      }
      case WorkerState::CgiWaiting: {
        // The first cycle needs no go-ahead; once it has handed off and
        // cleared the flag, the thread waits.
        auto [host, file] = StartCgi(server.Url("/cgi"), 0);
        return {[host = host] {
                  auto t = host->hilo.Lock();
                  return t && host->link[0] == 'L' && !t->Repetir;
                },
                true};
      }
      case WorkerState::CgiRetrying: {
        // The second cycle follows the first at once; the third waits.
        TAjustesHilo ajustes;
        ajustes.Reintentar = true;
        ajustes.PrimeraPausa = kTenMinutes;
        auto [host, file] = StartCgi(server.Url("/failing-cgi"), 0, ajustes);
        return {[this, host = host] { return host->hilo.Alive() && CountFor("/failing-cgi") >= 2; }};
      }
      case WorkerState::CgiInSynchronize: {
        auto [host, file] = StartCgi(server.Url("/cgi"), 0);
        const std::size_t size = reliability::Gif(1, 2, 3).size();
        // The hand-off follows the closing of the complete image file.
        const auto downloaded = [file = file, size] {
          std::error_code ignored;
          return std::filesystem::file_size(file, ignored) == size;
        };
        busyFrom_ = downloaded;
        return {[this, host = host, downloaded] {
          return host->hilo.Alive() && downloaded() && UIBlocked();
        }};
      }
      case WorkerState::All:
      case WorkerState::NoWorker:
        break;
    }
    return {[] { return false; }};
  }

  std::size_t CountFor(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : server.Requests()) count += request.path == path ? 1 : 0;
    return count;
  }

  int started_ = 0;
  std::vector<std::unique_ptr<CgiHost>> cgiHosts_;
  std::atomic<bool> boxOpen_{false};
  // Set on the UI thread before the loop runs; read by the busy work.
  std::function<bool()> busyFrom_;
  std::atomic<bool> busy_{false};
};

// Exit codes of the program.
inline constexpr int kStateNotReached = 20;
inline constexpr int kWorkersLeft = 21;
inline constexpr int kCannotReport = 22;

// The host's other thread: waits until every thread is in its state, then
// ends the application (Terminate). For All it has the loop start the
// late threads first.
class Ender {
 public:
  // early: what the threads started before the loop must reach.
  Ender(Rig& rig, WorkerState state, std::vector<Reach> early, int timeFd)
      : rig_(rig), state_(state), early_(std::move(early)), timeFd_(timeFd) {}

  void operator()() {
    const auto until = std::chrono::steady_clock::now() + kReachDeadline;
    std::vector<Reach> reached = early_;
    bool lateStarted = state_ != WorkerState::All;
    for (;;) {
      if (AllReached(reached)) {
        if (lateStarted) break;
        lateStarted = true;
        StartLateOnUIThread(reached);
        continue;
      }
      if (std::chrono::steady_clock::now() >= until) {
        gaveUp_.store(true);
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    const std::int64_t at = MonotonicNanos();
    if (timeFd_ >= 0 && ::write(timeFd_, &at, sizeof at) != sizeof at) writeFailed_.store(true);
    p::Application->Terminate();
  }

  bool GaveUp() const { return gaveUp_.load(); }
  bool WriteFailed() const { return writeFailed_.load(); }

 private:
  bool AllReached(const std::vector<Reach>& reached) {
    for (const Reach& one : reached) {
      if (!one.onUIThread && !one.check()) return false;
    }
    // The UI-side checks run in work queued to the loop, one round at a
    // time; the states they look for last, so once they held they hold.
    std::vector<std::function<bool()>> checks;
    for (const Reach& one : reached) {
      if (one.onUIThread) checks.push_back(one.check);
    }
    if (checks.empty() || uiChecksHold_.load()) return true;
    if (!uiCheckQueued_.exchange(true)) {
      p::Application->Queue([this, checks = std::move(checks)] {
        bool ok = true;
        for (const auto& check : checks) ok = ok && check();
        uiChecksHold_.store(ok);
        uiCheckQueued_.store(false);
      });
    }
    return false;
  }

  void StartLateOnUIThread(std::vector<Reach>& reached) {
    auto box = std::make_shared<std::optional<Reach>>();
    p::Application->Queue([this, box] { *box = rig_.StartBox(); });
    const auto until = std::chrono::steady_clock::now() + kReachDeadline;
    while (!rig_.BoxOpen() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    if (!rig_.BoxOpen()) return;
    // The UI thread is held in the box from here on: every check runs here.
    reached.push_back(**box);
    for (Reach& one : rig_.StartBehindTheBox()) reached.push_back(one);
    for (Reach& one : reached) one.onUIThread = false;
    uiChecksHold_.store(true);
  }

  Rig& rig_;
  WorkerState state_;
  std::vector<Reach> early_;
  int timeFd_;
  std::atomic<bool> gaveUp_{false};
  std::atomic<bool> writeFailed_{false};
  std::atomic<bool> uiCheckQueued_{false};
  std::atomic<bool> uiChecksHold_{false};
};

// Runs the program for state and returns its exit code (0: every worker
// had ended when the loop returned). Just before Terminate it writes the
// monotonic time in nanoseconds to timeFd (when >= 0), and again as soon
// as the loop has returned.
inline int RunProgram(WorkerState state, int timeFd) {
  int code = 0;
  {
    Rig rig;
    Ender ender(rig, state, rig.StartEarly(state), timeFd);
    std::thread host([&ender] { ender(); });
    p::Application->Run();
    const std::int64_t returned = MonotonicNanos();
    host.join();
    if (timeFd >= 0 && ::write(timeFd, &returned, sizeof returned) != sizeof returned) {
      code = kCannotReport;
    }
    if (ender.GaveUp()) {
      std::fputs("shutdown program: the workers did not reach their state\n", stderr);
      code = kStateNotReached;
    } else if (ender.WriteFailed()) {
      code = kCannotReport;
    } else if (p::Application->LiveThreadCount() != 0) {
      std::fprintf(stderr, "shutdown program: %d workers still live\n",
                   p::Application->LiveThreadCount());
      code = kWorkersLeft;
    }
  }
  return code;
}

}  // namespace vercano::shutdownstates
