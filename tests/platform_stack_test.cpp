// A worker's stack holds the deepest work a worker does, with room to
// spare: the banner page fetch over the HTTP client, and the CGI cycle's
// steps (local address, CGI reply in pieces, image download, decoding the
// image, PNG and JPEG among them). The stack below the running frame is
// painted first; afterwards the lowest byte no longer painted tells how deep
// the work went.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "support/FunctionThread.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "vercano/Hilo.h"
#include "vercano/HiloBanner.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"
#include "vercano/platform/SysUtils.h"
#include "vercano/platform/WinInet.h"

namespace {

namespace p = vercano::platform;
namespace ts = vercano::testsupport;

constexpr unsigned char kPaint = 0xA5;
// Left alone below the running frame: its red zone and the calls made
// while painting.
constexpr std::size_t kKeepClear = 4096;

struct StackBounds {
  unsigned char* low = nullptr;  // lowest usable byte, just above the guard
  std::size_t size = 0;
};

StackBounds ThisThreadStack() {
  StackBounds bounds;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return bounds;
  void* low = nullptr;
  pthread_attr_getstack(&attributes, &low, &bounds.size);
  pthread_attr_destroy(&attributes);
  bounds.low = static_cast<unsigned char*>(low);
  return bounds;
}

// Raw stores and loads below the running frame: no sanitizer may take them
// for its own (a returned frame's red zones, for one).
__attribute__((noinline, no_sanitize("address", "thread"))) void Paint(unsigned char* low,
                                                                        unsigned char* end) {
  for (volatile unsigned char* at = low; at < end; ++at) *at = kPaint;
}

__attribute__((noinline, no_sanitize("address", "thread"))) const unsigned char* LowestTouched(
    const unsigned char* low, const unsigned char* end) {
  const volatile unsigned char* at = low;
  while (at < end && *at == kPaint) ++at;
  return const_cast<const unsigned char*>(at);
}

// Paints the free stack of the calling thread below the frame it is made
// in and, when done, tells how much of that the work below it used at the
// deepest point. What lies above the frame (the thread's start, and the
// thread-local storage that the system keeps at the stack's top, large
// under the thread sanitizer) is counted apart.
class StackDepth {
 public:
  __attribute__((noinline)) StackDepth() : bounds_(ThisThreadStack()) {
    frame_ = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto low = reinterpret_cast<std::uintptr_t>(bounds_.low);
    if (bounds_.low == nullptr || frame_ < low + kKeepClear) return;
    end_ = bounds_.low + (frame_ - kKeepClear - low);
    Paint(bounds_.low, end_);
  }
  // Below the frame: used at the deepest point, and there at the start.
  std::size_t Used() const {
    return frame_ - reinterpret_cast<std::uintptr_t>(LowestTouched(bounds_.low, end_));
  }
  std::size_t Available() const { return frame_ - reinterpret_cast<std::uintptr_t>(bounds_.low); }
  // Above the frame, up to the stack's top.
  std::size_t Above() const {
    return reinterpret_cast<std::uintptr_t>(bounds_.low) + bounds_.size - frame_;
  }

 private:
  StackBounds bounds_;
  std::uintptr_t frame_ = 0;
  unsigned char* end_ = nullptr;
};

// The banner thread's fetch step, run on the calling thread without
// starting the banner thread.
class FetchingBanner : public vercano::THiloBanner {
 public:
  using THiloBanner::THiloBanner;
  void Fetch() { BajarseLink(); }
};

// The CGI cycle's steps in its order, through the same calls.
void CgiCycle(const ts::LoopbackServer& server, const std::string& imageFile,
              const std::string& imagePath) {
  const std::string ip = vercano::THilo::LocalIP();
  p::TInternetHandle session(
      p::InternetOpenA("Quelvaro", p::INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  const std::string cgi =
      vercano::THilo::DireccionCGI(server.Url("/cgi?ip=$remote_addr"), ip.empty() ? "1.2.3.4" : ip);
  std::string reply;
  char piece[1024];
  p::DWORD read = 0;
  {
    p::TInternetHandle request(p::InternetOpenUrlA(session.get(), cgi.c_str(), nullptr, 0,
                                                   p::INTERNET_FLAG_RELOAD, 0));
    while (p::InternetReadFile(request.get(), piece, sizeof piece, &read) && read > 0)
      reply.append(piece, read);
  }
  const std::string image = vercano::THilo::SacarImagen(reply);
  const std::string link = vercano::THilo::SacarLink(reply);
  const std::string alt = vercano::THilo::SacarAlterna(reply);
  p::TInternetHandle request(p::InternetOpenUrlA(session.get(), (server.Url(imagePath)).c_str(),
                                                 nullptr, 0, p::INTERNET_FLAG_RELOAD, 0));
  p::TTextFile file;
  file.Assign(imageFile);
  file.Rewrite();
  while (p::InternetReadFile(request.get(), piece, sizeof piece, &read) && read > 0)
    file.Write(std::string_view(piece, read));
  file.Close();
  p::TPicture picture;
  picture.LoadFromFile(imageFile);
  char linkBuffer[256];
  char altBuffer[256];
  vercano::THilo::CopiarLink(linkBuffer, link);
  vercano::THilo::CopiarAlterna(altBuffer, alt);
  if (picture.Width() <= 0) throw p::Exception("the image was not decoded");
}

TEST(WorkerStackTest, TheDeepestWorkUsesLessThanHalfOfTheStackLeftToTheBody) {
  ts::LoopbackServer server;
  ts::TempDir dir;
  const std::filesystem::path samples(VERCANO_SAMPLE_BANNERS);
  const char* images[] = {"cafe.png", "viajes.jpg", "libros.gif", "pan.bmp"};
  for (const char* name : images) {
    server.SetReply(std::string("/") + name, ts::Reply::Ok(ts::ReadWholeFile(samples / name)));
  }
  server.SetReply("/cgi", ts::Reply::Ok("<A HREF=\"http://l/\"><IMG SRC=\"x\" ALT=\"Texto\"></A>"));
  server.SetReply("/page", ts::Reply::Ok(std::string(64 * 1024, 'p')));

  std::size_t used = 0;
  std::size_t available = 0;
  std::size_t above = 0;
  std::string failure;
  auto worker = std::make_unique<ts::FunctionThread>([&] {
    const StackDepth depth;
    try {
      FetchingBanner banner(server.Url("/page"), 0, dir.File("page.html").string());
      banner.Fetch();
      for (const char* name : images) {
        CgiCycle(server, dir.File(name).string(), std::string("/") + name);
      }
    } catch (const std::exception& error) {
      failure = error.what();
    }
    used = depth.Used();
    available = depth.Available();
    above = depth.Above();
  });
  worker->Resume();
  worker->WaitFor();
  ASSERT_EQ(failure, "");
  ASSERT_GT(available, 0u);
  std::printf("  deepest worker stack use: %zu KiB of %zu KiB (%zu KiB above the body)\n",
              used / 1024, available / 1024, above / 1024);
  EXPECT_LT(used, available / 2);
  EXPECT_TRUE(std::filesystem::exists(dir.File("page.html")));
}

}  // namespace
