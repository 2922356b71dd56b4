/*
 * Drives one THilo thread for a test and turns its progress into steps the test can wait on.
 * StartWith binds the thread's callbacks to the fixture, and the waiting methods pump until those
 * callbacks or the Repetir flag show a change. TearDown abandons the thread first, because its
 * callbacks point into the fixture.
 */
#include "support/CgiHost.h"

#include "support/LocalAddress.h"
#include "support/UiPump.h"
#include "vercano/platform/Forms.h"

namespace vercano::testsupport {

namespace p = platform;

std::string BannerReply(const std::string& link, const std::string& image, const std::string& alt) {
  return "<A HREF=\"" + link + "\"><IMG SRC=\"" + image + "\" ALT=\"" + alt + "\"></A>";
}

void CgiHost::SetUp() { UseLocalAddress("cgi-test-host", kLocalAddress); }

void CgiHost::TearDown() {
  Abandon();
  UseRealLocalAddress();
}

void CgiHost::Start(const std::string& cgiTemplate, int intervalo, const TAjustesHilo& ajustes) {
  StartWith(picture_, link_, alterna_, cgiTemplate, intervalo, ajustes);
}

void CgiHost::StartWith(p::TPicture& picture, std::span<char> link, std::span<char> alterna,
                        const std::string& cgiTemplate, int intervalo,
                        const TAjustesHilo& ajustes) {
  // An event switched off in handlers_ is passed empty, so a change made after this point does not
  // reach the running thread.
  const TLlegadaEvent arrival =
      handlers_.arrival ? TLlegadaEvent::Bind<&CgiHost::Arrived>(this) : TLlegadaEvent();
  const TFalloPasoEvent failure =
      handlers_.failure ? TFalloPasoEvent::Bind<&CgiHost::Failed>(this) : TFalloPasoEvent();
  hilo_ = THilo::Crear(&picture, cgiTemplate, imageFile_.string(), intervalo, link, alterna,
                       p::TNotifyEvent::Bind<&CgiHost::Ended>(this), ajustes, arrival, failure);
}

void CgiHost::GoAhead() {
  if (auto t = hilo_.Lock()) t->Repetir = true;
}

bool CgiHost::Waiting() const {
  auto t = hilo_.Lock();
  return t && !t->Repetir;
}

bool CgiHost::RunCycle() {
  // The flag goes up before the wait: a thread paused between cycles has it clear, so Waiting
  // would hold at once and no cycle would run.
  GoAhead();
  return PumpUntil([this] { return Waiting() || !Alive(); }) && Alive();
}

bool CgiHost::RunUntilHandOffs(std::size_t count, std::chrono::milliseconds deadline) {
  // Earlier hand-offs count too: with two kept, a count of 3 waits for one more. The pump also
  // stops when the thread is gone, hence the second check of the count.
  return PumpUntil(
             [&] {
               if (arrivals_.size() >= count) return true;
               auto t = hilo_.Lock();
               if (!t) return true;
               if (!t->Repetir) t->Repetir = true;
               return false;
             },
             deadline) &&
         arrivals_.size() >= count;
}

bool CgiHost::WaitForEnd() {
  return PumpUntil([this] { return ended_ > 0 && !Alive(); });
}

void CgiHost::Abandon() {
  if (auto t = hilo_.Lock()) t->Abandonar();
  EXPECT_TRUE(PumpUntil([this] { return !Alive(); })) << "the thread did not end";
}

void CgiHost::ForgetReports() {
  arrivals_.clear();
  failures_.clear();
  ended_ = 0;
  endedSender_ = nullptr;
  endedOnUiThread_ = false;
  motivo_ = {};
}

void CgiHost::OnArrival(p::TObject*, const TLlegada&) {}

void CgiHost::OnFailure(p::TObject*, const TFalloPaso&) {}

void CgiHost::Arrived(p::TObject* sender, const TLlegada& llegada) {
  arrivals_.push_back(llegada);
  OnArrival(sender, llegada);
}

void CgiHost::Failed(p::TObject* sender, const TFalloPaso& fallo) {
  failures_.push_back(fallo);
  OnFailure(sender, fallo);
}

void CgiHost::Ended(p::TObject* sender) {
  ++ended_;
  endedSender_ = sender;
  endedOnUiThread_ = p::Application->IsUIThread();
  // The reason is copied now, while the sender still exists; a thread that has ended may free
  // itself.
  if (auto* hilo = dynamic_cast<THilo*>(sender)) motivo_ = hilo->MotivoFin();
}

}  // namespace vercano::testsupport
