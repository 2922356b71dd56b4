// A CGI banner thread that the application's shutdown ends says so, though
// its end-of-thread handler is no longer called then. (Shutdown cannot be
// undone, hence a program of its own.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/CgiHost.h"
#include "support/Images.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"

namespace vercano {
namespace {

namespace p = platform;
using namespace std::chrono_literals;
using testsupport::Reply;

// The host assigns the end only.
class HiloEventsShutdown : public testsupport::CgiHost {
 protected:
  HiloEventsShutdown() { handlers_ = {.arrival = false, .failure = false}; }
};

TEST_F(HiloEventsShutdown, AThreadEndedByTheShutdownSaysSo) {
  images_.SetReply("/i.gif", Reply::Ok(testsupport::Gif(1, 2, 3), "image/gif"));
  cgi_.SetDefaultReply(Reply::Ok(testsupport::BannerReply("L", images_.Url("/i.gif"), "A")));
  Start(cgi_.Url("/cgi"));
  // Waits for the go-ahead after its first hand-off.
  ASSERT_TRUE(testsupport::PumpUntil([&] { return link_[0] == 'L'; }));

  {
    // Held across the shutdown, the access keeps the ended thread's object
    // from going, so its reason can be read afterwards.
    auto access = hilo_.Lock();
    ASSERT_TRUE(access);
    p::Application->Shutdown(200ms);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (access->MotivoFin().Tipo == TTipoFin::Ninguno && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    const TMotivoFin motivo = access->MotivoFin();
    EXPECT_EQ(motivo.Tipo, TTipoFin::Cierre);
    EXPECT_EQ(motivo.Mensaje, "shutdown: application has shut down");
  }
  p::Application->Shutdown(10000ms);
  EXPECT_FALSE(Alive());
  EXPECT_EQ(ended_, 0) << "the end-of-thread handler ran after the shutdown";
}

}  // namespace
}  // namespace vercano
