// A CGI banner thread whose CGI fails on the first cycle (refused, HTTP
// 500, no answer), through the real thread against loopback servers: the
// end names that failure, each failed step reaches the host's failure event
// before the end, and with Reintentar the thread keeps trying (the host's
// picture and buffers untouched) until the CGI comes up and a banner
// arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/CgiHost.h"
#include "support/Images.h"
#include "support/LoopbackServer.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"

namespace vercano {
namespace {

namespace p = platform;
using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::PumpUntil;
using testsupport::Reply;

constexpr const char kBefore[] = "the host's own";

std::string Banner(const std::string& image) {
  return testsupport::BannerReply("http://example.com/l", image, "alt text");
}

// How the CGI fails on the first cycle, and how it comes up.
struct Failure {
  const char* name;
  std::string cause;  // the transfer's own words, after the address
  int estado;
  // Makes the CGI fail; returns the CGI template.
  std::function<std::string(LoopbackServer& refusing, LoopbackServer& cgi, TAjustesHilo&)> fail;
  // Makes it answer with the banner.
  std::function<void(LoopbackServer& refusing, LoopbackServer& cgi, const std::string& banner)> heal;
};

std::vector<Failure> Failures() {
  return {
      {"refused", "connection refused", 0,
       [](LoopbackServer& refusing, LoopbackServer&, TAjustesHilo&) {
         return refusing.Url("/cgi?ip=$remote_addr");
       },
       [](LoopbackServer& refusing, LoopbackServer&, const std::string& banner) {
         refusing.SetDefaultReply(Reply::Ok(banner));
         refusing.Listen();
       }},
      {"HTTP 500", "HTTP status 500", 500,
       [](LoopbackServer&, LoopbackServer& cgi, TAjustesHilo&) {
         cgi.SetDefaultReply(Reply::Status(500, "down for maintenance"));
         return cgi.Url("/cgi?ip=$remote_addr");
       },
       [](LoopbackServer&, LoopbackServer& cgi, const std::string& banner) {
         cgi.SetDefaultReply(Reply::Ok(banner));
       }},
      {"no answer", "timed out after 1 s", 0,
       [](LoopbackServer&, LoopbackServer& cgi, TAjustesHilo& ajustes) {
         ajustes.Transferencia.TotalTimeoutSeconds = 1;
         cgi.SetDefaultReply(Reply::NeverAnswer());
         return cgi.Url("/cgi?ip=$remote_addr");
       },
       [](LoopbackServer&, LoopbackServer& cgi, const std::string& banner) {
         cgi.SetDefaultReply(Reply::Ok(banner));
       }},
  };
}

class HiloRetry : public testsupport::CgiHost {
 protected:
  void SetUp() override {
    CgiHost::SetUp();
    images_.SetReply("/i.gif", Reply::Ok(testsupport::Gif(10, 13, 26), "image/gif"));
    std::strcpy(link_.data(), kBefore);
    std::strcpy(alterna_.data(), kBefore);
  }

  void OnFailure(p::TObject* sender, const TFalloPaso&) override {
    EXPECT_TRUE(p::Application->IsUIThread());
    EXPECT_EQ(sender, hilo_.Lock().get());
    EXPECT_EQ(ended_, 0) << "a failure reported after the end";
  }

  std::string Address(const std::string& cgiTemplate) const {
    return THilo::DireccionCGI(cgiTemplate, kLocalAddress);
  }

  LoopbackServer refusing_{LoopbackServer::Refusing{}};
};

// Without Reintentar the thread ends on its first cycle, and the
// reason is the CGI's failure, not the picture that had nothing to load,
// and the host heard of it before the end.
TEST_F(HiloRetry, AFirstCycleWithoutTheCgiEndsNamingTheCgi) {
  for (const Failure& failure : Failures()) {
    SCOPED_TRACE(failure.name);
    TAjustesHilo ajustes;
    const std::string cgi = failure.fail(refusing_, cgi_, ajustes);
    Start(cgi, 0, ajustes);
    ASSERT_TRUE(PumpUntil([this] { return ended_ > 0 && !hilo_.Alive(); }));

    const std::string cause = Address(cgi) + ": " + failure.cause;
    EXPECT_EQ(motivo_.Tipo, TTipoFin::CGI) << motivo_.Mensaje;
    EXPECT_EQ(motivo_.Mensaje.substr(0, 5 + cause.size()), "CGI: " + cause);
    // The picture's message may follow; the cause is said once.
    const std::size_t first = motivo_.Mensaje.find(failure.cause);
    EXPECT_EQ(motivo_.Mensaje.find(failure.cause, first + 1), std::string::npos) << motivo_.Mensaje;
    ASSERT_FALSE(failures_.empty()) << "no failure event before the end";
    EXPECT_EQ(failures_[0].Paso, TTipoFin::CGI);
    EXPECT_EQ(failures_[0].Causa, cause);
    EXPECT_EQ(failures_[0].Estado, failure.estado);
    EXPECT_EQ(failures_[0].Intentos, 1);
    EXPECT_TRUE(arrivals_.empty());
    EXPECT_STREQ(link_.data(), kBefore);
    EXPECT_EQ(picture_.ChangeCount(), 0u);
    EXPECT_EQ(failures_.size(), 1u) << "one cycle, one report: its first failed step";

    ForgetReports();
  }
}

// With Reintentar the thread outlasts the failing CGI: the failures keep
// coming, the host's picture and buffers stay as they were, and once the
// CGI answers a banner arrives.
TEST_F(HiloRetry, WithReintentarTheThreadWaitsOutTheCgiAndTheBannerComes) {
  for (const Failure& failure : Failures()) {
    SCOPED_TRACE(failure.name);
    // Each row on fresh servers: the refused one comes up only once.
    LoopbackServer refusing{LoopbackServer::Refusing{}};
    LoopbackServer cgi;
    TAjustesHilo ajustes;
    ajustes.Reintentar = true;
    const std::string address = failure.fail(refusing, cgi, ajustes);
    const std::uint64_t changes = picture_.ChangeCount();
    Start(address, 0, ajustes);

    // Three reports: three cycles at least, each retried.
    ASSERT_TRUE(PumpUntil([this] { return failures_.size() >= 3; }, 30s))
        << "failures reported: " << failures_.size() << "; alive: " << hilo_.Alive()
        << "; reason: " << (ended_ > 0 ? motivo_.Mensaje : "");
    for (std::size_t i = 0; i < failures_.size(); ++i) {
      EXPECT_EQ(failures_[i].Paso, TTipoFin::CGI);
      EXPECT_EQ(failures_[i].Causa, Address(address) + ": " + failure.cause);
      EXPECT_EQ(failures_[i].Estado, failure.estado);
      if (i > 0) {
        EXPECT_GT(failures_[i].Intentos, failures_[i - 1].Intentos);
      }
    }
    EXPECT_TRUE(hilo_.Alive());
    EXPECT_EQ(ended_, 0);
    EXPECT_TRUE(arrivals_.empty());
    EXPECT_STREQ(link_.data(), kBefore);
    EXPECT_STREQ(alterna_.data(), kBefore);
    EXPECT_EQ(picture_.ChangeCount(), changes);

    failure.heal(refusing, cgi, Banner(images_.Url("/i.gif")));
    ASSERT_TRUE(PumpUntil([this] { return !arrivals_.empty(); }, 70s)) << "no banner once the CGI came up";
    EXPECT_EQ(arrivals_[0].Entrega, 1);
    EXPECT_TRUE(arrivals_[0].Descargada);
    EXPECT_TRUE(arrivals_[0].CGIAbierto);
    EXPECT_STREQ(link_.data(), "http://example.com/l");
    EXPECT_STREQ(alterna_.data(), "alt text\r\n");
    EXPECT_EQ(picture_.Width(), 1);
    EXPECT_EQ(ended_, 0);

    Abandon();
    ASSERT_FALSE(Alive());
    ForgetReports();
    std::strcpy(link_.data(), kBefore);
    std::strcpy(alterna_.data(), kBefore);
    std::filesystem::remove(imageFile_);
  }
}

// After a banner, a cycle whose image cannot be loaded is retried too; the
// host keeps the banner it had until the next one comes.
TEST_F(HiloRetry, WithReintentarTheLastBannerStaysUntilTheNextComes) {
  cgi_.SetDefaultReply(Reply::Ok(Banner(images_.Url("/i.gif"))));
  TAjustesHilo ajustes;
  ajustes.Reintentar = true;
  Start(cgi_.Url("/cgi"), 0, ajustes);
  ASSERT_TRUE(PumpUntil([this] { return arrivals_.size() == 1; }));
  const std::uint64_t changes = picture_.ChangeCount();

  images_.SetReply("/i.gif", Reply::Ok("no image at all", "image/gif"));
  cgi_.SetDefaultReply(
      Reply::Ok(testsupport::BannerReply("http://example.com/2", images_.Url("/i.gif"), "second")));
  ASSERT_TRUE(PumpUntil([this] {
    if (auto t = hilo_.Lock()) t->Repetir = true;
    return failures_.size() >= 2;
  }));
  EXPECT_EQ(failures_[0].Paso, TTipoFin::Imagen);
  EXPECT_EQ(arrivals_.size(), 1u);
  EXPECT_EQ(picture_.ChangeCount(), changes);
  EXPECT_STREQ(link_.data(), "http://example.com/l");
  EXPECT_STREQ(alterna_.data(), "alt text\r\n");
  EXPECT_EQ(ended_, 0);

  images_.SetReply("/i.gif", Reply::Ok(testsupport::Gif(10, 13, 26), "image/gif"));
  ASSERT_TRUE(PumpUntil([this] { return arrivals_.size() == 2; }, 70s));
  EXPECT_EQ(arrivals_[1].Entrega, 2);
  EXPECT_STREQ(link_.data(), "http://example.com/2");
  EXPECT_EQ(picture_.ChangeCount(), changes + 1);
}

// Reintentar covers the network, not the host's setup: a file that cannot
// be written still ends the thread.
TEST_F(HiloRetry, WithReintentarAnUnwritableFileStillEndsTheThread) {
  cgi_.SetDefaultReply(Reply::Ok(Banner(images_.Url("/i.gif"))));
  imageFile_ = dir_.File("missing") / "banner.gif";
  TAjustesHilo ajustes;
  ajustes.Reintentar = true;
  Start(cgi_.Url("/cgi"), 0, ajustes);
  ASSERT_TRUE(PumpUntil([this] { return ended_ > 0 && !hilo_.Alive(); }));
  EXPECT_EQ(motivo_.Tipo, TTipoFin::Fichero) << motivo_.Mensaje;
  EXPECT_EQ(cgi_.RequestCount(), 1u);
}

}  // namespace
}  // namespace vercano
