// A CGI banner thread that the application's shutdown ends says so, though
// its end-of-thread handler is no longer called then. (Shutdown cannot be
// undone, hence a program of its own.)
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "support/Images.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"

namespace vercano {
namespace {

namespace p = platform;
using namespace std::chrono_literals;
using testsupport::Reply;

struct Host {
  void Ended(p::TObject*) { ++ended; }
  int ended = 0;
};

TEST(HiloEventsShutdown, AThreadEndedByTheShutdownSaysSo) {
  testsupport::LoopbackServer server;
  testsupport::TempDir dir;
  server.SetReply("/i.gif", Reply::Ok(testsupport::Gif(1, 2, 3), "image/gif"));
  server.SetDefaultReply(Reply::Ok("<A HREF=\"L\"><IMG SRC=\"" + server.Url("/i.gif") + "\" ALT=\"A\"></A>"));
  p::TPicture picture;
  std::array<char, 64> link{};
  std::array<char, 64> alt{};
  Host host;
  const p::TThreadRef<THilo> hilo =
      THilo::Crear(&picture, server.Url("/cgi"), dir.File("i.gif").string(), 0, link, alt,
                   p::TNotifyEvent::Bind<&Host::Ended>(&host));
  // Waits for the go-ahead after its first hand-off.
  ASSERT_TRUE(testsupport::PumpUntil([&] { return link[0] == 'L'; }));

  {
    // Held across the shutdown, the access keeps the ended thread's object
    // from going, so its reason can be read afterwards.
    auto access = hilo.Lock();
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
  EXPECT_FALSE(hilo.Alive());
  EXPECT_EQ(host.ended, 0) << "the end-of-thread handler ran after the shutdown";
}

}  // namespace
}  // namespace vercano
