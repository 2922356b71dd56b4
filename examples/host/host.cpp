// A host of both banner kinds: shows one page of the banner page address
// with a web banner and one banner of the banner CGI with a CGI banner
// thread, prints them and ends.
//   usage: vercano-host PAGE_URL CGI_TEMPLATE [DIRECTORY]
// Without a directory its files live in the process's private directory,
// gone when it ends.
#include <vercano/Hilo.h>
#include <vercano/platform/Forms.h>
#include <vercano/platform/SysUtils.h>
#include <vercano/webbanner.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace p = vercano::platform;

class Host {
 public:
  Host(const std::string& page, const std::string& cgi, const std::filesystem::path& dir) {
    web_.SetDireccion(page);
    web_.SetIntervalo(1500);
    web_.SetAlNotificarCarga(p::TNotifyEvent::Bind<&Host::PageShown>(this));
    web_.SetAlFallarCarga(vercano::TFalloEvent::Bind<&Host::PageFailed>(this));
    web_.CargarImagen((dir / "banner.html").string());
    // The thread writes the link and the alternate text (with CR LF) into
    // the two buffers, each ended by a zero byte, on this (the UI) thread,
    // then calls BannerArrived.
    // Reintentar: a CGI that is down is asked again, with a growing pause,
    // until a banner comes, instead of ending the thread.
    vercano::TAjustesHilo ajustes;
    ajustes.Reintentar = true;
    hilo_ = vercano::THilo::Crear(&picture_, cgi, (dir / "banner-image").string(), 1500, link_,
                                  alterna_, p::TNotifyEvent::Bind<&Host::HiloEnded>(this), ajustes,
                                  vercano::TLlegadaEvent::Bind<&Host::BannerArrived>(this));
  }

  bool Done() const { return page_ && banner_; }

 private:
  void PageShown(p::TObject*) {
    page_ = true;
    std::printf("web banner: %s holds %zu bytes\n", web_.LocationURL().c_str(),
                web_.Document().size());
    if (Done()) p::Application->Terminate();
  }
  void PageFailed(p::TObject*, const vercano::TFalloCarga& fallo) {
    std::fprintf(stderr, "web banner: attempt %d failed: %s\n", fallo.Intentos, fallo.Causa.c_str());
  }
  void BannerArrived(p::TObject*, const vercano::TLlegada&) {
    if (banner_) return;
    banner_ = true;
    const std::string alternate(alterna_.data(), std::strcspn(alterna_.data(), "\r\n"));
    std::printf("cgi banner: %dx%d picture, link %s, alternate text %s\n", picture_.Width(),
                picture_.Height(), link_.data(), alternate.c_str());
    if (Done()) p::Application->Terminate();
  }
  // Before the thread object goes: the reason it ended.
  void HiloEnded(p::TObject* sender) {
    std::fprintf(stderr, "cgi banner: %s\n", static_cast<vercano::THilo*>(sender)->MotivoFin().Mensaje.c_str());
    p::Application->Terminate();
  }

  vercano::VercanoWeb web_{nullptr};
  p::TPicture picture_;
  std::array<char, 2048> link_{};
  std::array<char, 2048> alterna_{};
  p::TThreadRef<vercano::THilo> hilo_;  // reach it with hilo_.Lock(), e.g. to set Repetir
  bool page_ = false;
  bool banner_ = false;
};

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vercano-host PAGE_URL CGI_TEMPLATE [DIRECTORY]\n");
    return 2;
  }
  const std::filesystem::path dir = argc > 3 ? std::string(argv[3]) : std::string(p::PrivateDirectoryPath());

  // Give up after 10 s: ends the loop below from another thread.
  std::mutex lock;
  std::condition_variable_any stopped;
  std::jthread watchdog([&](std::stop_token stop) {
    std::unique_lock guard(lock);
    stopped.wait_for(guard, stop, std::chrono::seconds(10), [] { return false; });
    if (!stop.stop_requested()) p::Application->Terminate();
  });

  Host host(argv[1], argv[2], dir);
  // The UI loop; it releases the banner threads when it ends.
  p::Application->Run();
  if (!host.Done()) std::fprintf(stderr, "vercano-host: no banner\n");
  return host.Done() ? 0 : 1;
}
