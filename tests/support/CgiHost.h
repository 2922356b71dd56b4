// The host of one CGI banner thread, as a test fixture: a CGI server and an
// image server on loopback, a temp directory for the image file, the
// picture and the two buffers, and handlers that keep what the thread
// reported. The thread is abandoned at the end of every test, so a test
// may leave it running.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Graphics.h"

namespace vercano::testsupport {

// A CGI reply that names a banner.
std::string BannerReply(const std::string& link, const std::string& image, const std::string& alt);

class CgiHost : public testing::Test {
 public:
  // The machine's own address, as the thread puts it into the CGI address.
  static constexpr const char* kLocalAddress = "10.20.30.40";
  static constexpr std::size_t kBufferSize = 64;

 protected:
  // Which of the thread's events the host assigns; the end is always
  // assigned. Set before Start.
  struct Handlers {
    bool arrival = true;
    bool failure = true;
  };

  void SetUp() override;
  void TearDown() override;

  // Starts the thread on the CGI template with the fixture's picture and
  // whole buffers.
  void Start(const std::string& cgiTemplate, int intervalo = 0, const TAjustesHilo& ajustes = {});
  // The same with the host's objects given: buffers cut short, or objects
  // the test frees itself.
  void StartWith(platform::TPicture& picture, std::span<char> link, std::span<char> alterna,
                 const std::string& cgiTemplate, int intervalo = 0,
                 const TAjustesHilo& ajustes = {});

  bool Alive() const { return hilo_.Alive(); }
  void GoAhead();
  // True while the thread waits for the go-ahead: the cycle clears the flag
  // only once its pause has run out.
  bool Waiting() const;
  // Lets exactly one cycle run (the first one, if called right after Start)
  // and returns once it waits again; false if the thread ended instead.
  bool RunCycle();
  // Gives the go-ahead until `count` hand-offs in all have arrived; false
  // if the thread ended first or the deadline passed. A go-ahead given
  // while the thread still pauses is lost (the thread clears the flag after
  // its pause), so it is given again whenever the flag is clear.
  bool RunUntilHandOffs(std::size_t count,
                        std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Until the end has been reported and the thread is gone.
  bool WaitForEnd();
  // Abandons the thread, if it still runs, and waits until it is gone.
  void Abandon();
  // Forgets what the handlers kept, for the next thread of a test.
  void ForgetReports();

  // Called after the fixture has kept the arrival or the failure.
  virtual void OnArrival(platform::TObject* sender, const TLlegada& llegada);
  virtual void OnFailure(platform::TObject* sender, const TFalloPaso& fallo);

  Handlers handlers_;
  LoopbackServer cgi_;
  LoopbackServer images_;
  TempDir dir_;
  std::filesystem::path imageFile_ = dir_.File("banner.gif");
  platform::TPicture picture_;
  std::array<char, kBufferSize> link_{};
  std::array<char, kBufferSize> alterna_{};
  platform::TThreadRef<THilo> hilo_;

  // What the handlers kept.
  std::vector<TLlegada> arrivals_;
  std::vector<TFalloPaso> failures_;
  int ended_ = 0;
  platform::TObject* endedSender_ = nullptr;
  bool endedOnUiThread_ = false;
  TMotivoFin motivo_;

 private:
  void Arrived(platform::TObject* sender, const TLlegada& llegada);
  void Failed(platform::TObject* sender, const TFalloPaso& fallo);
  void Ended(platform::TObject* sender);
};

// What a host lends a CGI thread, for tests that host several threads or
// free these objects themselves: the picture and the two buffers.
struct HostObjects {
  platform::TPicture picture;
  std::array<char, CgiHost::kBufferSize> link{};
  std::array<char, CgiHost::kBufferSize> alterna{};
};

}  // namespace vercano::testsupport
