// The application's shutdown ends CGI banner threads wherever they block:
// in the wait for the go-ahead, in the pause, and in a hand-off the UI
// thread will no longer run. (Shutdown cannot be undone, hence a program of
// its own.)
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/CgiHost.h"
#include "support/LocalAddress.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"
#include "vercano/platform/WinSock.h"
#include "support/Images.h"

namespace vercano {
namespace {

namespace p = platform;
using namespace std::chrono_literals;
using testsupport::PumpUntil;
using testsupport::Reply;

std::string Gif() { return testsupport::Gif(10, 13, 26); }

struct Host : testsupport::HostObjects {
  p::TThreadRef<THilo> hilo;
};

TEST(HiloShutdown, ReleasesThreadsInWaitPauseAndHandOff) {
  testsupport::UseLocalAddress("host", "10.0.0.1");
  testsupport::LoopbackServer server;
  testsupport::TempDir dir;
  server.SetReply("/i.gif", Reply::Ok(Gif(), "image/gif"));
  server.SetDefaultReply(Reply::Ok(testsupport::BannerReply("L", server.Url("/i.gif"), "A")));

  // Each host's CGI path and image file are named after it.
  const auto start = [&](Host& host, const std::string& name, int intervalo) {
    host.hilo = THilo::Crear(&host.picture, server.Url("/" + name),
                             dir.File(name + ".gif").string(), intervalo, host.link, host.alterna);
  };
  Host waiting, pausing, handingOff;
  start(waiting, "waiting", 0);
  start(pausing, "pausing", 600000);
  // The first waits for a go-ahead that never comes, the second sleeps ten
  // minutes after its hand-off.
  if (auto t = waiting.hilo.Lock()) t->Repetir = true;
  ASSERT_TRUE(PumpUntil([&] {
    auto t = waiting.hilo.Lock();
    return t && !t->Repetir && pausing.link[0] == 'L';
  }));
  EXPECT_EQ(p::Application->LiveThreadCount(), 2);

  // The third is left blocked in its hand-off: nothing pumps from here on.
  start(handingOff, "handing-off", 0);
  ASSERT_TRUE(server.WaitForRequests(6));  // its CGI and image requests too
  EXPECT_EQ(p::Application->LiveThreadCount(), 3);

  p::Application->Shutdown(std::chrono::milliseconds(10000));
  EXPECT_EQ(p::Application->LiveThreadCount(), 0);
  // A body that has finished may still be freeing its object.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (const Host* host : {&waiting, &pausing, &handingOff}) {
    while (host->hilo.Alive() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(host->hilo.Alive());
  }
  EXPECT_EQ(handingOff.link[0], '\0');  // its hand-off never ran
  testsupport::UseRealLocalAddress();
}

}  // namespace
}  // namespace vercano
