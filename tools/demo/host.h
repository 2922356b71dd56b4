// The demo's host: one web banner showing the banner page and one CGI
// banner thread filling a picture and two buffers, both on the
// application's UI thread. It either draws them on a terminal and follows
// the user's input, or rotates by itself a given number of times and
// prints one line per banner.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "screen.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"
#include "vercano/webbanner.h"
#include "rotation.h"

namespace vercano::demo {

struct HostSettings {
  std::string page;   // banner page address
  std::string cgi;    // CGI address template
  int interval = 1500;
  std::filesystem::path directory;  // holds the page file and the image file
  std::string source;               // where the banners come from, for the screen
  // Rotate by itself this many times; unset: follow the user on a terminal.
  std::optional<int> cycles;
  // How long a banner may take once asked for, before a rotation fails.
  std::chrono::milliseconds patience{10000};
  // The banner server's last log line, for the screen; any thread may
  // call it. May be empty.
  std::function<std::string()> lastRequest;
  // The screen names window messages and counters (ScreenModel::verbose).
  bool verbose = false;
};

class DemoHost {
 public:
  // Draws into terminal (may be null when rotating); lines go to out.
  DemoHost(HostSettings settings, TerminalSession* terminal, std::ostream& out);
  DemoHost(const DemoHost&) = delete;
  DemoHost& operator=(const DemoHost&) = delete;

  // Starts the web banner and the CGI banner thread and takes over the
  // application window's messages. UI thread, once.
  void Start();
  // The periodic check: when rotating asks for the next banners and
  // watches the deadlines. UI thread.
  void Tick();
  // Draws the screen again, at the terminal's size now (after a resize
  // the picture too). UI thread.
  void Redraw(bool force);
  // Shows a message on the status line. UI thread.
  void ShowMessage(const std::string& message);
  // A left button press posted by the input side; any thread.
  void NoteClickPosted() { clicksPosted_.fetch_add(1); }

  // 0 when every rotation completed (or the user quit), 1 when a banner
  // did not arrive in time or the CGI thread ended while rotating.
  int ExitCode() const { return exitCode_; }

 private:
  void PaginaCargada(platform::TObject* sender);
  void PaginaFallida(platform::TObject* sender, const TFalloCarga& fallo);
  void PasoFallido(platform::TObject* sender, const TFalloPaso& fallo);
  void BannerRecibido(platform::TObject* sender, const TLlegada& llegada);
  // The hand-off's drawing and counting, queued by BannerRecibido. UI thread.
  void ShowHandoff();
  void HiloTerminado(platform::TObject* sender);
  platform::LRESULT WindowProcedure(const platform::MSG& msg);
  void Rotate(std::chrono::steady_clock::time_point now);
  void Fail(const std::string& why);
  void Finish();
  // The CGI thread waits for its go-ahead (THilo::EnEspera). UI thread.
  bool CgiThreadWaits() const;
  void FitPicture(TerminalSize size);
  std::string DescribeInput(const platform::MSG& msg);

  HostSettings settings_;
  TerminalSession* terminal_;
  std::ostream& out_;
  std::chrono::steady_clock::time_point started_;

  VercanoWeb web_;
  platform::TPicture picture_;
  // The CGI thread writes a banner's link and alternate text here in its
  // hand-off, then reports it (BannerRecibido).
  std::array<char, 4096> link_{};
  std::array<char, 4096> alterna_{};
  platform::TThreadRef<THilo> hilo_;

  Rotation web_rotation_;
  Rotation cgi_rotation_;
  bool finished_ = false;
  int exitCode_ = 0;
  // The banner page thread's last failed attempt, for a rotation that
  // waits in vain; empty once a page came.
  std::string lastPageFailure_;
  std::string lastCgiFailure_;  // empty once a CGI banner came

  ScreenModel model_;
  // The terminal width the picture's art was made for; 0: to be made.
  int artColumns_ = 0;
  std::string lastFrame_;
  std::atomic<int> clicksPosted_{0};
  int clicksReceived_ = 0;
};

}  // namespace vercano::demo
