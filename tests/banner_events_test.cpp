// The failed-attempt event of the banner page thread, on the thread itself
// and on the component, through the real thread against a refused port and
// a loopback server: its cause, its rising count, its throttle, a handler
// that throws, and the count that a page brings back to 0.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "banner_support.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "vercano/HiloBanner.h"
#include "vercano/webbanner.h"

namespace vercano {
namespace {

namespace p = platform;
using namespace std::chrono_literals;
using bannertest::kDeadline;
using bannertest::PumpUntil;
using testsupport::LoopbackServer;
using testsupport::Reply;

// The spacing the throttle keeps at least.
constexpr auto kStep = 100ms;

struct Call {
  TFalloCarga fallo;
  int fallosThen = 0;  // the read-only count, read in the handler
  bool onUiThread = false;
  p::TObject* sender = nullptr;
};

// Either kind of host: a component, or the thread on its own.
class FailureHost {
 public:
  FailureHost(const std::string& address, bool component, const std::string& file) {
    if (component) {
      web_ = std::make_unique<VercanoWeb>(nullptr);
      web_->SetDireccion(address);
      web_->Ajustes.PrimeraPausa = 1;
      web_->Ajustes.MaxPausa = 2;
      web_->SetAlFallarCarga(TFalloEvent::Bind<&FailureHost::Failed>(this));
      web_->SetAlNotificarCarga(p::TNotifyEvent::Bind<&FailureHost::Loaded>(this));
      web_->CargarImagen(file);
      expectedSender_ = web_.get();
      return;
    }
    auto hilo = std::make_unique<THiloBanner>(address, 0, file);
    hilo->Ajustes.PrimeraPausa = 1;
    hilo->Ajustes.MaxPausa = 2;
    hilo->SetAlFallarCarga(TFalloEvent::Bind<&FailureHost::Failed>(this));
    hilo->SetAlfinalizar(p::TNotifyEvent::Bind<&FailureHost::Loaded>(this));
    hilo_ = hilo->Ref<THiloBanner>();
    expectedSender_ = hilo.get();
    hilo->Resume();
    hilo.release();
  }

  ~FailureHost() {
    if (auto hilo = hilo_.Lock()) hilo->Abandonar();
    web_.reset();  // ends its threads
    EXPECT_TRUE(PumpUntil([this] { return !hilo_.Alive(); }));
  }

  int Fallos() const {
    if (web_) return web_->Fallos();
    auto hilo = hilo_.Lock();
    return hilo ? hilo->Fallos() : -1;
  }

  std::vector<Call> calls;
  int loads = 0;
  bool throwOnCall = false;
  p::TObject* expectedSender_ = nullptr;

 private:
  void Failed(p::TObject* sender, const TFalloCarga& fallo) {
    calls.push_back({fallo, Fallos(), p::Application->IsUIThread(), sender});
    if (throwOnCall) throw std::runtime_error("the host's failure handler failed");
  }
  void Loaded(p::TObject*) { ++loads; }

  std::unique_ptr<VercanoWeb> web_;
  p::TThreadRef<THiloBanner> hilo_;
};

TEST(BannerEvents, FailedAttemptsAreReportedWithTheirCauseThrottledAndCounted) {
  LoopbackServer server;
  server.SetReply("/missing", Reply::Status(404, "gone"));
  std::atomic<int> flaky{0};
  server.SetHandler("/flaky", [&flaky](const testsupport::RecordedRequest&) {
    return ++flaky <= 2 ? Reply::Status(503) : Reply::Ok("<b>banner</b>");
  });
  testsupport::TempDir dir;
  const std::string refused = testsupport::ClosedPortUrl("/banner");
  const struct {
    const char* name;
    std::string address;
    bool component;
    bool handlerThrows;
    std::string cause;  // every call's text
    int estado;
    bool succeeds;      // a page comes after the failures
  } rows[] = {
      {"refused port, the thread", refused, false, false, "connection refused: " + refused, 0, false},
      {"refused port, the component", refused, true, false, "connection refused: " + refused, 0, false},
      {"404, the component", server.Url("/missing"), true, false, "HTTP 404: " + server.Url("/missing"), 404, false},
      {"refused port, a handler that throws", refused, false, true, "connection refused: " + refused, 0, false},
      {"two 503s, then a page", server.Url("/flaky"), true, false, "HTTP 503: " + server.Url("/flaky"), 503, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto started = std::chrono::steady_clock::now();
    FailureHost host(row.address, row.component, dir.File("page.html").string());
    host.throwOnCall = row.handlerThrows;
    if (row.succeeds) {
      ASSERT_TRUE(PumpUntil([&] { return host.loads > 0; }, kDeadline)) << "no page after the failures";
      EXPECT_EQ(host.Fallos(), 0) << "a page brings the count back to 0";
      ASSERT_FALSE(host.calls.empty());
    } else {
      // Enough calls to see the count rise past them.
      ASSERT_TRUE(PumpUntil([&] { return host.calls.size() >= 4; }, kDeadline)) << host.calls.size() << " call(s)";
      const auto elapsed = std::chrono::steady_clock::now() - started;
      EXPECT_LE(host.calls.size(), 1 + static_cast<std::size_t>(elapsed / kStep))
          << "more than one call per back-off step";
      EXPECT_GT(host.calls.back().fallo.Intentos, static_cast<int>(host.calls.size()))
          << "attempts a millisecond apart were not folded into fewer calls";
      EXPECT_GE(host.Fallos(), host.calls.back().fallo.Intentos);
    }
    int previous = 0;
    for (const Call& call : host.calls) {
      EXPECT_TRUE(call.onUiThread);
      EXPECT_EQ(call.sender, host.expectedSender_);
      EXPECT_EQ(call.fallo.Causa, row.cause);
      EXPECT_EQ(call.fallo.Estado, row.estado);
      EXPECT_GT(call.fallo.Intentos, previous) << "the count did not rise";
      // Unless a page came meanwhile, the count has gone no lower.
      if (!row.succeeds) {
        EXPECT_GE(call.fallosThen, call.fallo.Intentos);
      }
      previous = call.fallo.Intentos;
    }
  }
}

// The first report of a fetch carries its first failure, even when more
// have followed (the first retry comes at once) before the UI thread takes
// the report; later ones carry the failure of their own back-off step.
TEST(BannerEvents, TheFirstReportSaysAttemptOne) {
  testsupport::TempDir dir;
  const std::string refused = testsupport::ClosedPortUrl("/banner");
  for (bool component : {false, true}) {
    SCOPED_TRACE(component ? "the component" : "the thread");
    FailureHost host(refused, component, dir.File("page.html").string());
    // The UI thread is kept from the report until several attempts failed.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (host.Fallos() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(host.Fallos(), 3);
    ASSERT_TRUE(PumpUntil([&] { return host.calls.size() >= 2; }, kDeadline));
    EXPECT_EQ(host.calls[0].fallo.Intentos, 1);
    EXPECT_EQ(host.calls[0].fallo.Causa, "connection refused: " + refused);
    EXPECT_GT(host.calls[1].fallo.Intentos, 1);
    EXPECT_GE(host.calls[1].fallosThen, host.calls[1].fallo.Intentos);
  }
}

}  // namespace
}  // namespace vercano
