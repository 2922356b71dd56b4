// A long run of the CGI banner thread's life: a thousand threads created,
// each running one cycle that hands off, then a second whose image cannot be
// loaded, which ends it (the thread has no stop of its own: an error or the
// process's end are its only ends). Run under AddressSanitizer it must leave
// no leak and no report; whatever runs it, every thread must end, free
// itself and leave nothing running. VERCANO_SOAK_SCALE scales the count
// down (e.g. 0.1 in the sanitizer builds of CI).
#include <gtest/gtest.h>


#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "reliability_support.h"
#include "support/LocalAddress.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"
#include "vercano/platform/WinSock.h"

namespace vercano {
namespace {

namespace p = platform;
namespace ts = testsupport;
using namespace std::chrono_literals;

// Per thread (by the query n=...): the first image request gets a GIF of
// the thread's own colour, the second a text that no picture can load.
class ImageScript {
 public:
  ts::Reply Answer(const ts::RecordedRequest& request) {
    int served = 0;
    {
      std::lock_guard guard(lock_);
      served = served_[request.query]++;
    }
    if (served > 0) return ts::Reply::Ok("no image this time", "image/gif");
    const int n = std::stoi(request.query.substr(2));
    return ts::Reply::Ok(reliability::Gif(static_cast<unsigned char>(n % 251), 7, 9), "image/gif");
  }

 private:
  std::mutex lock_;
  std::map<std::string, int> served_;
};

struct Host {
  void OnEnd(p::TObject*) { ++ended; }
  p::TPicture picture;
  std::array<char, 64> link{};
  std::array<char, 64> alt{};
  int ended = 0;
};

TEST(CgiSoak, ThreadsAreCreatedRunAndEndedAThousandTimes) {
  const int cycles = reliability::SoakCount(1000);
  ts::UseLocalAddress("soak-host", "10.4.4.4");
  ts::LoopbackServer server;
  ts::TempDir dir;
  ImageScript images;
  server.SetHandler("/img", [&images](const ts::RecordedRequest& r) { return images.Answer(r); });
  server.SetHandler("/cgi", [&server](const ts::RecordedRequest& r) {
    const std::string n = r.query.substr(2);
    return ts::Reply::Ok("<A HREF=\"L" + n + "\"><IMG SRC=\"" + server.Url("/img?n=" + n) +
                         "\" ALT=\"A" + n + "\"></A>");
  });

  for (int i = 0; i < cycles; ++i) {
    Host host;
    const std::string n = std::to_string(i);
    auto hilo = THilo::Crear(&host.picture, server.Url("/cgi?n=" + n),
                             dir.File("image.gif").string(), 0, host.link, host.alt,
                             p::TNotifyEvent::Bind<&Host::OnEnd>(&host));
    // The first cycle needs no go-ahead; the second needs one given after
    // its pause, so it is given until the thread has gone.
    ASSERT_TRUE(ts::PumpUntil([&] {
      if (host.ended > 0 && !hilo.Alive()) return true;
      if (auto t = hilo.Lock(); t && host.link[0] == 'L') t->Repetir = true;
      return false;
    })) << "thread " << i << " did not end";
    ASSERT_EQ(std::string(host.link.data()), "L" + n);
    ASSERT_EQ(std::string(host.alt.data()), "A" + n + "\r\n");
    ASSERT_EQ(host.picture.Width(), 1);
    ASSERT_EQ(host.picture.Pixels()[0], static_cast<std::uint8_t>(i % 251));
    ASSERT_EQ(host.ended, 1);
  }

  EXPECT_TRUE(ts::PumpUntil([] { return p::Application->LiveThreadCount() == 0; }));
  std::size_t cgi = 0;
  std::size_t img = 0;
  for (const auto& request : server.Requests()) {
    cgi += request.path == "/cgi" ? 1 : 0;
    img += request.path == "/img" ? 1 : 0;
  }
  EXPECT_EQ(cgi, 2u * static_cast<std::size_t>(cycles));
  EXPECT_EQ(img, 2u * static_cast<std::size_t>(cycles));
  ts::UseRealLocalAddress();
}

}  // namespace
}  // namespace vercano
