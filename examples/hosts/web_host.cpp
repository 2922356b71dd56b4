// A host of the web banner component: shows three banner pages, asking for
// each next one with VuelveACargar, and gives up once five attempts in a
// row to fetch the page have failed.
//   usage: web_host PAGE_URL
// Its file lives in the process's private directory, gone when it ends.
#include <vercano/platform/Forms.h>
#include <vercano/platform/SysUtils.h>
#include <vercano/webbanner.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace p = vercano::platform;

class WebHost {
 public:
  WebHost(const std::string& page) {
    web_.SetDireccion(page);
    web_.SetIntervalo(0);           // no pause after a page
    web_.Ajustes.PrimeraPausa = 50; // back-off: 50 ms, doubling
    web_.SetAlNotificarCarga(p::TNotifyEvent::Bind<&WebHost::PageShown>(this));
    web_.SetAlFallarCarga(vercano::TFalloEvent::Bind<&WebHost::PageFailed>(this));
    web_.CargarImagen(p::PrivateFile("banner.html"));  // the banner thread starts here
  }
  // UI thread. A go-ahead counts only while the thread waits after its
  // pause, so a host that asks from a timer asks until the page comes.
  void AskForNext() {
    if (shown_ < 3) web_.VuelveACargar();
  }
  int ExitCode() const { return shown_ == 3 ? 0 : 1; }

 private:
  // UI thread, once the browser has been sent to the stored page.
  void PageShown(p::TObject*) {
    ++shown_;
    std::printf("page %d: %zu bytes\n", shown_, web_.Document().size());
    if (shown_ == 3) p::Application->Terminate();
  }
  // UI thread, at most once per back-off step.
  void PageFailed(p::TObject*, const vercano::TFalloCarga& fallo) {
    std::printf("attempt %d failed: %s\n", fallo.Intentos, fallo.Causa.c_str());
    if (web_.Fallos() >= 5) p::Application->Terminate();
  }

  vercano::VercanoWeb web_{nullptr};  // ends its banner thread when it goes
  int shown_ = 0;
};

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: web_host PAGE_URL\n");
    return 2;
  }
  WebHost host(argv[1]);
  // Another thread reaches the UI thread only through the queue.
  std::jthread timer([&host](std::stop_token stop) {
    while (!stop.stop_requested() && !p::Application->Terminated()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      p::Application->Queue([&host] { host.AskForNext(); });
    }
  });
  p::Application->Run();  // until Terminate; then the workers are released
  return host.ExitCode();
}
