// Helpers shared by the banner page tests: pumping the UI loop on the
// test's main thread, a probe thread that shows its flags, recorders for
// reports, message boxes and window messages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/HiloBanner.h"
#include "vercano/platform/Classes.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Http.h"
#include "vercano/platform/System.h"
#include "vercano/platform/Windows.h"

namespace vercano::bannertest {

namespace p = platform;
using namespace std::chrono_literals;

// Watchdog for everything a test waits for.
inline constexpr auto kDeadline = 10s;
// How long a test watches for something that must not happen: longer than
// two polls of the go-ahead wait and any pause the tests use.
inline constexpr auto kQuietWindow = 1500ms;

inline std::string Page(const std::string& body) {
  return std::string(THiloBanner::PageHead) + body + std::string(THiloBanner::PageTail) + "\r\n";
}

// Runs the UI loop on this (the UI) thread until done() holds or the
// deadline passes.
using testsupport::PumpUntil;

// Runs the UI loop for the whole of duration (for things that must not
// happen meanwhile).
inline void PumpFor(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  PumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, duration + 1s);
}

inline std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// HTTP clients alive in the application (one per fetch under way).
inline int FetchClientsAlive() {
  int count = 0;
  p::Application->ForEachComponent([&](p::TComponent& component) {
    if (dynamic_cast<p::TNMHTTP*>(&component) != nullptr) ++count;
  });
  return count;
}

// Records the calls of a completion or notification handler (UI thread).
struct LoadRecorder {
  void OnLoad(p::TObject* sender) {
    senders.push_back(sender);
    if (onLoad) onLoad(sender);
  }
  p::TNotifyEvent Handler() { return p::TNotifyEvent::Bind<&LoadRecorder::OnLoad>(this); }
  int Count() const { return static_cast<int>(senders.size()); }

  std::vector<p::TObject*> senders;
  std::function<void(p::TObject*)> onLoad;
};

// Records when threads end (OnTerminate runs on the UI thread).
struct EndRecorder {
  void OnEnd(p::TObject* sender) { ended.push_back(sender); }
  p::TNotifyEvent Handler() { return p::TNotifyEvent::Bind<&EndRecorder::OnEnd>(this); }
  bool Ended(const void* thread) const {
    return std::find(ended.begin(), ended.end(), thread) != ended.end();
  }
  std::vector<p::TObject*> ended;
};

// The message boxes shown, recorded by the application's presenter for the
// whole test run. The presenter may run code of the test (onShow) while
// the box is "open", then answers OK.
struct ShownBox {
  std::string text;
  std::string caption;
  p::UINT flags;
  bool onUIThread;
};
struct BoxRecorder {
  static BoxRecorder& Instance() {
    static BoxRecorder recorder;
    return recorder;
  }
  void Install() {
    p::Application->SetMessageBoxPresenter(
        [this](const p::AnsiString& text, const p::AnsiString& caption, p::UINT flags) {
          boxes.push_back({text, caption, flags, p::Application->IsUIThread()});
          if (onShow) onShow();
          return p::IDOK;
        });
  }
  void Reset() {
    boxes.clear();
    onShow = nullptr;
  }
  std::vector<ShownBox> boxes;
  std::function<void()> onShow;
};

// A window of the UI thread that records the messages it receives.
struct RecordingWindow {
  RecordingWindow()
      : window([this](const p::MSG& msg) {
          received.push_back(msg);
          return p::LRESULT{0};
        }) {}
  int CountOf(p::UINT message) const {
    return static_cast<int>(std::count_if(received.begin(), received.end(),
                                          [&](const p::MSG& m) { return m.message == message; }));
  }
  bool Saw(p::UINT message) const { return CountOf(message) > 0; }
  p::HWND Handle() const { return window.Handle(); }

  std::vector<p::MSG> received;
  p::TWindow window;
};

// Message number a test posts behind its input: once the window has it,
// the application's loop has passed everything posted before it through
// the hook.
inline constexpr p::UINT kSentinel = p::WM_USER + 7;

// Posts the messages to window, then a sentinel, and pumps until the
// sentinel has been dispatched.
inline bool PostAndDrain(RecordingWindow& window, const std::vector<p::MSG>& messages) {
  const int sentinelsBefore = window.CountOf(kSentinel);
  for (const p::MSG& m : messages) {
    if (!p::PostMessageA(window.Handle(), m.message, m.wParam, m.lParam)) return false;
  }
  if (!p::PostMessageA(window.Handle(), kSentinel, 0, 0)) return false;
  return PumpUntil([&] { return window.CountOf(kSentinel) > sentinelsBefore; });
}

// The application's window, recording what it receives, for one test.
struct ApplicationWindowRecorder {
  ApplicationWindowRecorder() {
    p::Application->SetWindowProcedure([this](const p::MSG& msg) {
      received.push_back(msg);
      if (onMessage) onMessage(msg);
      return p::LRESULT{0};
    });
  }
  ~ApplicationWindowRecorder() {
    p::Application->SetWindowProcedure([](const p::MSG&) { return p::LRESULT{0}; });
  }
  int CountOf(p::UINT message) const {
    return static_cast<int>(std::count_if(received.begin(), received.end(),
                                          [&](const p::MSG& m) { return m.message == message; }));
  }
  std::vector<p::MSG> received;
  std::function<void(const p::MSG&)> onMessage;
};

// A banner page thread that lets a test see its flags, and optionally
// reports nothing at all (a cycle whose load is never reported).
class ProbeThread : public THiloBanner {
 public:
  using THiloBanner::THiloBanner;

  bool GoAhead() const { return FRecargar.load(); }
  // Gives the go-ahead before Resume, so that "reported and no go-ahead"
  // means "waiting after the pause" in the first cycle too.
  void GoAheadFromTheStart() { FRecargar.store(true); }
  bool Reported() const { return FFinalizado.load(); }
  bool Stopped() const { return FParado.load(); }

  std::atomic<bool> silent{false};
  std::atomic<int> completions{0};  // HazFinalizar calls (worker)

 protected:
  void HazFinalizar() override {
    completions.fetch_add(1);
    if (!silent.load()) THiloBanner::HazFinalizar();
  }
};

// The application's own hook for as long as it lives: records what ask
// answers at every key press. It runs right after the banner threads'
// hooks, so a key has just been taken and no report can come meanwhile.
struct KeyPressAnswers {
  explicit KeyPressAnswers(std::function<bool()> question) : ask(std::move(question)) {
    p::Application->OnMessage = Hook();
  }
  KeyPressAnswers(const KeyPressAnswers&) = delete;
  KeyPressAnswers& operator=(const KeyPressAnswers&) = delete;
  ~KeyPressAnswers() { p::Application->OnMessage.ClearIfOwn(Hook()); }
  void OnMessage(p::MSG& msg, bool&) {
    if (msg.message == p::WM_KEYDOWN) answers.push_back(ask());
  }
  p::TMessageEvent Hook() { return p::TMessageEvent::Bind<&KeyPressAnswers::OnMessage>(this); }
  std::function<bool()> ask;
  std::vector<bool> answers;
};

// Retries spaced by a millisecond or two instead of the back-off's
// growing pauses, for tests that count many failed attempts.
inline void QuickRetries(THiloBanner& thread) {
  thread.Ajustes.PrimeraPausa = 1;
  thread.Ajustes.MaxPausa = 2;
}

// The thread's hook is among the application's watchers.
inline bool HookIs(const void* thread) { return p::Application->Watchers.Watches(thread); }

// Keeps every thread a test starts reachable, and makes the ones still
// alive inert when the test ends: their handlers point at objects of the
// test, and their server goes with it. Stopped, a thread ignores input and
// fetches nothing more; it stays in its wait until the process ends.
class StartedThreads {
 public:
  ~StartedThreads() {
    for (const auto& ref : refs_) {
      if (auto thread = ref.Lock()) {
        thread->DetachAlfinalizar();
        thread->Terminar();
      }
    }
  }
  // Creates, wires and starts a probe; returns its reference and its
  // address (for comparisons only: the object may be gone later).
  struct Started {
    p::TThreadRef<ProbeThread> ref;
    const ProbeThread* address;
  };
  Started Start(const std::string& url, int pause, const std::string& file,
                std::optional<p::TNotifyEvent> alfinalizar, EndRecorder* ends = nullptr,
                const std::function<void(ProbeThread&)>& beforeResume = {}) {
    auto* thread = new ProbeThread(url, pause, file);
    Started started{thread->Ref<ProbeThread>(), thread};
    refs_.push_back(started.ref);
    if (alfinalizar) thread->SetAlfinalizar(*alfinalizar);
    if (ends != nullptr) thread->OnTerminate = ends->Handler();
    if (beforeResume) beforeResume(*thread);
    thread->Resume();
    return started;
  }

 private:
  std::vector<p::TThreadRef<ProbeThread>> refs_;
};

// Calls f on the thread if it is still alive.
template <typename F>
void WithThread(const p::TThreadRef<ProbeThread>& ref, F&& f) {
  if (auto thread = ref.Lock()) f(*thread);
}

// Holds replies back until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The common ground of the banner tests: a loopback server, a temporary
// directory, the threads the test started, the reports and boxes seen.
class BannerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    BoxRecorder::Instance().Install();
    BoxRecorder::Instance().Reset();
  }
  void TearDown() override {
    // No fetch may still be under way when the server goes: its threads
    // would retry against a closed port for the rest of the run.
    for (const auto& gate : gates_) gate->Open();
    EXPECT_TRUE(PumpUntil([] { return FetchClientsAlive() == 0; }))
        << "a fetch is still under way at the end of the test";
    BoxRecorder::Instance().Reset();
  }

  // A reply held back until the returned gate opens (at the latest when
  // the test ends).
  std::shared_ptr<Gate> SetGatedReply(const std::string& path, testsupport::Reply reply) {
    auto gate = std::make_shared<Gate>();
    gates_.push_back(gate);
    server.SetHandler(path, [gate, reply](const testsupport::RecordedRequest&) {
      gate->Wait();
      return reply;
    });
    return gate;
  }

  // Requests received for one path (the server's log holds every path).
  std::size_t RequestsFor(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.Requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  std::string PagePath(const std::string& name = "page.html") const { return dir.File(name).string(); }
  std::vector<ShownBox>& Boxes() { return BoxRecorder::Instance().boxes; }

  testsupport::LoopbackServer server;
  testsupport::TempDir dir;
  LoadRecorder loads;
  EndRecorder ends;
  StartedThreads threads;  // destroyed first: handlers detached before the recorders go

 private:
  std::vector<std::shared_ptr<Gate>> gates_;
};

}  // namespace vercano::bannertest
