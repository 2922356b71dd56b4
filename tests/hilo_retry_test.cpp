// A CGI banner thread whose CGI fails on the first cycle (refused, HTTP
// 500, no answer), through the real thread against loopback servers: the
// end names that failure, each failed step reaches the host's failure event
// before the end, and with Reintentar the thread keeps trying (the host's
// picture and buffers untouched) until the CGI comes up and a banner
// arrives.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/Images.h"
#include "support/LocalAddress.h"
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
using testsupport::LoopbackServer;
using testsupport::PumpUntil;
using testsupport::Reply;

constexpr const char kBefore[] = "the host's own";

std::string Banner(const std::string& image) {
  return "<A HREF=\"http://example.com/l\"><IMG SRC=\"" + image + "\" ALT=\"alt text\"></A>";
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

class HiloRetry : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::UseLocalAddress("retry-host", "10.4.5.6");
    images_.SetReply("/i.gif", Reply::Ok(testsupport::Gif(10, 13, 26), "image/gif"));
    std::strcpy(link_.data(), kBefore);
    std::strcpy(alterna_.data(), kBefore);
  }

  void TearDown() override {
    if (auto t = hilo_.Lock()) t->Abandonar();
    EXPECT_TRUE(PumpUntil([this] { return !hilo_.Alive(); })) << "the thread did not end";
    testsupport::UseRealLocalAddress();
  }

  void Start(const std::string& cgi, const TAjustesHilo& ajustes) {
    hilo_ = THilo::Crear(&picture_, cgi, imageFile_.string(), 0, link_, alterna_,
                         p::TNotifyEvent::Bind<&HiloRetry::Ended>(this), ajustes,
                         TLlegadaEvent::Bind<&HiloRetry::Arrived>(this),
                         TFalloPasoEvent::Bind<&HiloRetry::Failed>(this));
  }

  void Arrived(p::TObject*, const TLlegada& llegada) { arrivals_.push_back(llegada); }

  void Failed(p::TObject* sender, const TFalloPaso& fallo) {
    EXPECT_TRUE(p::Application->IsUIThread());
    EXPECT_EQ(sender, hilo_.Lock().get());
    EXPECT_EQ(ended_, 0) << "a failure reported after the end";
    failures_.push_back(fallo);
  }

  void Ended(p::TObject* sender) {
    ++ended_;
    if (auto* hilo = dynamic_cast<THilo*>(sender)) motivo_ = hilo->MotivoFin();
  }

  std::string Address(const std::string& cgiTemplate) const {
    return THilo::DireccionCGI(cgiTemplate, "10.4.5.6");
  }

  LoopbackServer refusing_{LoopbackServer::Refusing{}};
  LoopbackServer cgi_;
  LoopbackServer images_;
  testsupport::TempDir dir_;
  std::filesystem::path imageFile_ = dir_.File("banner.gif");
  p::TPicture picture_;
  std::array<char, 64> link_{};
  std::array<char, 64> alterna_{};
  p::TThreadRef<THilo> hilo_;
  std::vector<TLlegada> arrivals_;
  std::vector<TFalloPaso> failures_;
  int ended_ = 0;
  TMotivoFin motivo_;
};

// Without Reintentar the thread ends on its first cycle, and the
// reason is the CGI's failure, not the picture that had nothing to load,
// and the host heard of it before the end.
TEST_F(HiloRetry, AFirstCycleWithoutTheCgiEndsNamingTheCgi) {
  for (const Failure& failure : Failures()) {
    SCOPED_TRACE(failure.name);
    TAjustesHilo ajustes;
    const std::string cgi = failure.fail(refusing_, cgi_, ajustes);
    Start(cgi, ajustes);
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

    failures_.clear();
    ended_ = 0;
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
    Start(address, ajustes);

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

    if (auto t = hilo_.Lock()) t->Abandonar();
    ASSERT_TRUE(PumpUntil([this] { return !hilo_.Alive(); }));
    failures_.clear();
    arrivals_.clear();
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
  Start(cgi_.Url("/cgi"), ajustes);
  ASSERT_TRUE(PumpUntil([this] { return arrivals_.size() == 1; }));
  const std::uint64_t changes = picture_.ChangeCount();

  images_.SetReply("/i.gif", Reply::Ok("no image at all", "image/gif"));
  cgi_.SetDefaultReply(Reply::Ok("<A HREF=\"http://example.com/2\"><IMG SRC=\"" + images_.Url("/i.gif") +
                                 "\" ALT=\"second\"></A>"));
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
  Start(cgi_.Url("/cgi"), ajustes);
  ASSERT_TRUE(PumpUntil([this] { return ended_ > 0 && !hilo_.Alive(); }));
  EXPECT_EQ(motivo_.Tipo, TTipoFin::Fichero) << motivo_.Mensaje;
  EXPECT_EQ(cgi_.RequestCount(), 1u);
}

}  // namespace
}  // namespace vercano
