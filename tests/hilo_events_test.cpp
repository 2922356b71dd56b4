// What a host of the CGI banner thread is told, through the real thread
// against loopback servers: the arrival event at the end of each hand-off
// (after picture and buffers are filled, also for the same banner again),
// and the reason the thread ended, read in its end-of-thread handler.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/CostlyImages.h"
#include "support/LocalAddress.h"
#include "support/Images.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "support/Wine.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"
#include "vercano/platform/WinSock.h"

namespace vercano {
namespace {

namespace p = platform;
using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::PumpUntil;
using testsupport::Reply;

std::string Banner(const std::string& image) {
  return "<A HREF=\"http://example.com/l\"><IMG SRC=\"" + image + "\" ALT=\"alt text\"></A>";
}

std::string Text(const std::array<char, 64>& buffer) { return std::string(buffer.data()); }

// What the host saw when the arrival event came.
struct Seen {
  TLlegada llegada;
  bool onUiThread = false;
  bool senderIsThread = false;
  TTipoFin tipoFin = TTipoFin::Cierre;
  std::string link;
  std::string alterna;
  std::uint64_t pictureChanges = 0;
  int pictureWidth = 0;
};

class HiloEvents : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::UseLocalAddress("events-host", "10.1.2.3");
    images_.SetReply("/i.gif", Reply::Ok(testsupport::Gif(10, 13, 26), "image/gif"));
    cgi_.SetDefaultReply(Reply::Ok(Banner(images_.Url("/i.gif"))));
  }

  void TearDown() override {
    // A thread still running ends at its next hand-off without servers and file.
    cgi_.Stop();
    images_.Stop();
    std::filesystem::remove(imageFile_);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (hilo_.Alive() && std::chrono::steady_clock::now() < deadline) {
      if (auto t = hilo_.Lock()) t->Repetir = true;
      PumpUntil([this] { return !hilo_.Alive(); }, 200ms);
    }
    EXPECT_FALSE(hilo_.Alive()) << "the thread did not end";
    testsupport::UseRealLocalAddress();
  }

  void Start(const TAjustesHilo& ajustes = TAjustesHilo()) {
    hilo_ = THilo::Crear(&picture_, cgi_.Url("/cgi"), imageFile_.string(), 0, link_, alterna_,
                         p::TNotifyEvent::Bind<&HiloEvents::Ended>(this), ajustes,
                         TLlegadaEvent::Bind<&HiloEvents::Arrived>(this));
  }

  void Arrived(p::TObject* sender, const TLlegada& llegada) {
    Seen seen;
    seen.llegada = llegada;
    seen.onUiThread = p::Application->IsUIThread();
    auto* hilo = dynamic_cast<THilo*>(sender);
    seen.senderIsThread = hilo != nullptr && hilo == hilo_.Lock().get();
    if (hilo != nullptr) seen.tipoFin = hilo->MotivoFin().Tipo;
    seen.link = Text(link_);
    seen.alterna = Text(alterna_);
    seen.pictureChanges = picture_.ChangeCount();
    seen.pictureWidth = picture_.Width();
    seen_.push_back(seen);
    if (throwNext_) {
      throwNext_ = false;
      throw std::runtime_error("the host's handler failed");
    }
  }

  void Ended(p::TObject* sender) {
    ++ended_;
    endedOnUiThread_ = p::Application->IsUIThread();
    if (auto* hilo = dynamic_cast<THilo*>(sender)) motivo_ = hilo->MotivoFin();
  }

  // Gives the go-ahead until the next hand-off has been reported: one given
  // before the pause has run out is lost by design, hence the repeats.
  bool NextHandoff() {
    const std::size_t wanted = seen_.size() + 1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto t = hilo_.Lock()) t->Repetir = true;
      if (PumpUntil([&] { return seen_.size() >= wanted; }, 200ms)) return true;
    }
    return false;
  }

  bool WaitForEnd() {
    return PumpUntil([this] { return ended_ > 0 && !hilo_.Alive(); });
  }

  LoopbackServer cgi_;
  LoopbackServer images_;
  testsupport::TempDir dir_;
  std::filesystem::path imageFile_ = dir_.File("banner.gif");
  p::TPicture picture_;
  std::array<char, 64> link_{};
  std::array<char, 64> alterna_{};
  p::TThreadRef<THilo> hilo_;
  std::vector<Seen> seen_;
  bool throwNext_ = false;
  int ended_ = 0;
  bool endedOnUiThread_ = false;
  TMotivoFin motivo_;
};

// One thread, one hand-off per row, in order. The host empties its buffers
// before each go-ahead, so a report made before they were filled would see
// them empty; the picture's change count shows the load came first.
TEST_F(HiloEvents, EveryHandOffIsReportedAfterPictureAndBuffersWereFilled) {
  const struct {
    const char* name;
    std::function<void()> before;
    bool descargada;
    bool cgiAbierto;
    bool handlerThrows;
  } rows[] = {
      {"first banner", [] {}, true, true, false},
      {"the same banner again, the handler throws", [] {}, true, true, true},
      {"CGI gone: the last reply's image again", [this] { cgi_.Stop(); }, true, false, false},
      {"image gone too: the old file again", [this] { images_.Stop(); }, false, false, false},
  };
  Start();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    rows[i].before();
    throwNext_ = rows[i].handlerThrows;
    if (i == 0) {
      ASSERT_TRUE(PumpUntil([this] { return !seen_.empty(); })) << "no first hand-off";
    } else {
      link_.fill('\0');
      alterna_.fill('\0');
      ASSERT_TRUE(NextHandoff()) << "no hand-off; thread alive: " << hilo_.Alive();
    }
    ASSERT_EQ(seen_.size(), i + 1);
    const Seen& seen = seen_.back();
    EXPECT_EQ(seen.llegada.Descargada, rows[i].descargada);
    EXPECT_EQ(seen.llegada.CGIAbierto, rows[i].cgiAbierto);
    EXPECT_EQ(seen.llegada.Entrega, static_cast<int>(i + 1));
    EXPECT_TRUE(seen.onUiThread);
    EXPECT_TRUE(seen.senderIsThread);
    EXPECT_EQ(seen.tipoFin, TTipoFin::Ninguno) << "a running thread has no reason to have ended";
    EXPECT_EQ(seen.link, "http://example.com/l");
    EXPECT_EQ(seen.alterna, "alt text\r\n");
    EXPECT_EQ(seen.pictureChanges, i + 1) << "the picture was not loaded before the report";
    EXPECT_EQ(seen.pictureWidth, 1);
  }
  EXPECT_TRUE(hilo_.Alive()) << "the throwing handler ended the thread";
  EXPECT_EQ(ended_, 0);
}

// One thread per row, each ended by its failure; the reason is read in the
// end-of-thread handler, on the UI thread, from the object still there.
TEST_F(HiloEvents, EveryEndGivesItsKindAndText) {
  const std::string missingDir = dir_.File("missing").string();
  const struct {
    const char* name;
    std::function<void(TAjustesHilo&)> arrange;
    TTipoFin tipo;
    std::string mensaje;  // the start of the text
  } rows[] = {
      {"the image file cannot be created",
       [&](TAjustesHilo&) { imageFile_ = missingDir + "/banner.gif"; }, TTipoFin::Fichero,
       "image file " + missingDir + "/banner.gif: no such file or directory"},
      {"the image is over its bound",
       [&](TAjustesHilo& ajustes) {
         ajustes.MaxImagen = 64;
         images_.SetReply("/i.gif", Reply::Ok(testsupport::Gif(1, 2, 3, 500), "image/gif"));
       },
       TTipoFin::Descarga, "download: image file " + dir_.File("banner.gif").string() + ": larger than 64 bytes"},
      {"the image is no picture",
       [&](TAjustesHilo&) { images_.SetReply("/i.gif", Reply::Ok("no image at all", "image/gif")); },
       TTipoFin::Imagen, "picture: "},
      {"the image is past its decoding bounds",
       [&](TAjustesHilo& ajustes) {
         ajustes.Decodificacion.MaxFrames = 2;
         images_.SetReply("/i.gif", Reply::Ok(testsupport::ManyFrameGif(4, 4, 3), "image/gif"));
       },
       TTipoFin::Imagen, "picture: picture: the GIF image has more than 2 frames: "},
      // Nothing to load: the cycle's first failure is the cause, the
      // picture's message follows it.
      {"no CGI and no file yet",
       [&](TAjustesHilo&) { cgi_.SetDefaultReply(Reply::Status(404)); images_.Stop(); },
       TTipoFin::CGI,
       "CGI: " + cgi_.Url("/cgi") + ": HTTP status 404; picture: cannot open " +
           dir_.File("banner.gif").string()},
      {"the image address refused and no file yet",
       [&](TAjustesHilo&) {
         cgi_.SetDefaultReply(Reply::Ok(Banner(testsupport::ClosedPortUrl("/i.gif"))));
       },
       TTipoFin::Descarga,
       "download: " + testsupport::ClosedPortUrl("/i.gif") +
           ": connection refused; picture: cannot open " + dir_.File("banner.gif").string()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    imageFile_ = dir_.File("banner.gif");
    std::filesystem::remove(imageFile_);
    ended_ = 0;
    motivo_ = {};
    TAjustesHilo ajustes;
    row.arrange(ajustes);
    Start(ajustes);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(endedOnUiThread_);
    EXPECT_EQ(motivo_.Tipo, row.tipo) << motivo_.Mensaje;
    EXPECT_EQ(motivo_.Mensaje.substr(0, row.mensaje.size()), row.mensaje);
  }
}

// An image whose body broke off is no banner, whatever its format, wherever
// the cut falls and however the body was framed: the file keeps what came,
// the thread ends with a cause that says so, and no hand-off is made. A cut
// after the image's own end (the server declared more) only the download
// can tell.
TEST_F(HiloEvents, AnImageCutShortIsNoBanner) {
  const struct {
    const char* name;
    std::string bytes;
  } samples[] = {
      {"GIF", testsupport::Gif(10, 13, 26, 3000)},
      {"JPEG", testsupport::ScanBombJpeg(64, 48, 3)},
      {"PNG", testsupport::InterlacedPng(64, 48)},
      {"BMP", testsupport::OneBitBmp(64, 48)},
  };
  const struct {
    const char* name;
    bool chunked;
    bool reset;
  } framings[] = {
      {"fewer bytes than its length", false, false},
      {"a chunked body that does not end", true, false},
      {"a reset connection", false, true},
  };
  const std::string prefix =
      "picture: image cut short: the download into " + imageFile_.string() + " broke off after ";
  for (const auto& sample : samples) {
    const std::string body = sample.bytes + std::string(2000, 'z');
    for (const auto& framing : framings) {
      for (const std::size_t cut : {sample.bytes.size() / 2, sample.bytes.size() + 1000}) {
        const std::string row = std::string(sample.name) + ", " + framing.name + ", cut at " +
                                std::to_string(cut) + " of " + std::to_string(sample.bytes.size());
        SCOPED_TRACE(row);
        if (framing.chunked && testsupport::LeftOutUnderWine(row, testsupport::kWineEndsCutChunkedBodies)) {
          continue;
        }
        Reply reply = Reply::Cut(body, cut);
        reply.chunked = framing.chunked;
        reply.chunkSize = framing.chunked ? 700 : 0;
        reply.resetOnCut = framing.reset;
        images_.SetReply("/i.gif", reply);
        std::filesystem::remove(imageFile_);
        ended_ = 0;
        motivo_ = {};
        seen_.clear();
        Start();
        ASSERT_TRUE(WaitForEnd());
        EXPECT_TRUE(seen_.empty()) << "handed off as a banner";
        if (framing.reset && !std::filesystem::exists(imageFile_)) {
          // The reset overtook the head: the address could not be opened
          // (a download's cause), and there was no earlier file to show.
          EXPECT_EQ(motivo_.Tipo, TTipoFin::Descarga) << motivo_.Mensaje;
          EXPECT_EQ(motivo_.Mensaje.substr(0, 10), "download: ") << motivo_.Mensaje;
          EXPECT_NE(motivo_.Mensaje.find("; picture: cannot open " + imageFile_.string()),
                    std::string::npos)
              << motivo_.Mensaje;
          continue;
        }
        EXPECT_EQ(motivo_.Tipo, TTipoFin::Imagen) << motivo_.Mensaje;
        ASSERT_EQ(motivo_.Mensaje.substr(0, prefix.size()), prefix);
        // A reset may drop bytes that had arrived but were not yet read.
        const std::string stored = dir_.Read("banner.gif");
        EXPECT_EQ(stored, body.substr(0, stored.size()));
        EXPECT_EQ(motivo_.Mensaje, prefix + std::to_string(stored.size()) + " bytes");
        if (!framing.reset) {
          EXPECT_EQ(stored.size(), cut);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vercano
