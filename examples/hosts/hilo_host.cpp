// A host of the CGI banner thread: draws (here: prints) three banners, each
// one as the thread reports it, prints each failed cycle, gives up after
// five in a row, and prints why the thread ended if it does.
//   usage: hilo_host CGI_TEMPLATE
// Its file lives in the process's private directory, gone when it ends.
#include <vercano/Hilo.h>
#include <vercano/platform/Forms.h>
#include <vercano/platform/SysUtils.h>
#include <vercano/platform/Graphics.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace p = vercano::platform;

class HiloHost {
 public:
  HiloHost(const std::string& cgi)
      : hilo_(vercano::THilo::Crear(&picture_, cgi, p::PrivateFile("banner-image"), 0, link_, alterna_,
                                    p::TNotifyEvent::Bind<&HiloHost::Ended>(this), Ajustes(),
                                    vercano::TLlegadaEvent::Bind<&HiloHost::Arrived>(this),
                                    vercano::TFalloPasoEvent::Bind<&HiloHost::Failed>(this))) {}
  // Any thread. A go-ahead counts only once the pause after a hand-off
  // has run out, so a host that gives it from a timer gives it until the
  // banner comes.
  void AskForNext() {
    if (auto hilo = hilo_.Lock(); hilo && shown_ < 3) hilo->Repetir = true;
  }
  int ExitCode() const { return shown_ == 3 ? 0 : 1; }

 private:
  // UI thread, at the end of a hand-off: picture and buffers are filled.
  void Arrived(p::TObject*, const vercano::TLlegada& llegada) {
    const int shown = ++shown_;
    const std::string alternate(alterna_.data(), std::strcspn(alterna_.data(), "\r\n"));
    std::printf("banner %d: %dx%d, link %s, alternate text %s%s\n", shown, picture_.Width(),
                picture_.Height(), link_.data(), alternate.c_str(),
                llegada.Descargada ? "" : " (the image of before)");
    if (shown == 3) p::Application->Terminate();
  }
  // A CGI that is down is asked again until a banner comes; each failed
  // cycle is reported here meanwhile (UI thread).
  static vercano::TAjustesHilo Ajustes() {
    vercano::TAjustesHilo ajustes;
    ajustes.Reintentar = true;
    return ajustes;
  }
  void Failed(p::TObject*, const vercano::TFalloPaso& fallo) {
    std::printf("cycle %d failed: %s\n", fallo.Intentos, fallo.Causa.c_str());
    if (fallo.Intentos >= 5) p::Application->Terminate();  // gives up
  }
  // UI thread, before the thread object goes.
  void Ended(p::TObject* sender) {
    std::printf("ended: %s\n", static_cast<vercano::THilo*>(sender)->MotivoFin().Mensaje.c_str());
    p::Application->Terminate();
  }

  // The host owns the picture and the buffers and keeps them while the
  // thread lives: declared before the reference, they go after the
  // application's shutdown has ended the thread.
  p::TPicture picture_;
  std::array<char, 2048> link_{};
  std::array<char, 2048> alterna_{};
  std::atomic<int> shown_{0};  // read by the timer too
  p::TThreadRef<vercano::THilo> hilo_;  // never the raw pointer
};

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hilo_host CGI_TEMPLATE\n");
    return 2;
  }
  HiloHost host(argv[1]);
  std::jthread timer([&host](std::stop_token stop) {
    while (!stop.stop_requested() && !p::Application->Terminated()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      host.AskForNext();
    }
  });
  p::Application->Run();
  return host.ExitCode();
}
