// The web banner component: starts the banner page threads and shows what
// they report.
#include "vercano/webbanner.h"

#include <algorithm>
#include <memory>

namespace vercano {

namespace p = platform;

VercanoWeb::VercanoWeb(p::TComponent* owner) : p::TWebBrowser(owner) {
  OnLinkClick = p::TLinkClickEvent::Bind<&VercanoWeb::EnlacePulsado>(this);
  OnShownChanged = p::TNotifyEvent::Bind<&VercanoWeb::VistaCambiada>(this);
}

VercanoWeb::~VercanoWeb() {
  // An earlier thread still has this component's CargaImagen as its
  // handler, so every thread started here is ended, not only the last:
  // none may fetch, write or show anything for a component that is gone.
  for (const auto& started : FStartedThreads) {
    if (auto hilo = started.Lock()) {
      hilo->DetachAlfinalizar();
      hilo->Abandonar();
    }
  }
}

void VercanoWeb::CargarImagen(const p::AnsiString& path) {
  FFichero = path;
  // Owned here only until it runs; from Resume on it frees itself.
  auto hilo = std::make_unique<THiloBanner>(FDireccion, FIntervalo, FFichero);
  FHilo = hilo->Ref<THiloBanner>();
  std::erase_if(FStartedThreads, [](const auto& started) { return !started.Alive(); });
  FStartedThreads.push_back(FHilo);
  hilo->SetAlfinalizar(p::TNotifyEvent::Bind<&VercanoWeb::CargaImagen>(this));
  hilo->SetAlFallarCarga(TFalloEvent::Bind<&VercanoWeb::FalloCarga>(this));
  // Without it the thread shows its box.
  if (FAlFallarEscritura.Assigned()) {
    hilo->SetAlFallarEscritura(TEscrituraEvent::Bind<&VercanoWeb::FalloEscritura>(this));
  }
  hilo->Ajustes = Ajustes;
  hilo->SetVisible(Shown());
  hilo->Resume();
  hilo.release();
}

void VercanoWeb::CargaImagen(p::TObject* /*sender*/) {
  // The page may reach the server it came from, and no other local one.
  Navigate(p::StringToWide(FFichero), FDireccion);
  HazAlNotificarCarga();
}

void VercanoWeb::HazAlNotificarCarga() {
  if (FAlNotificarCarga.Assigned()) FAlNotificarCarga(this);
}

void VercanoWeb::FalloCarga(p::TObject* /*sender*/, const TFalloCarga& fallo) {
  HazAlFallarCarga(fallo);
}

void VercanoWeb::HazAlFallarCarga(const TFalloCarga& fallo) {
  if (FAlFallarCarga.Assigned()) FAlFallarCarga(this, fallo);
}

void VercanoWeb::FalloEscritura(p::TObject* /*sender*/, const p::AnsiString& fichero,
                                const p::AnsiString& error) {
  HazAlFallarEscritura(fichero, error);
}

void VercanoWeb::HazAlFallarEscritura(const p::AnsiString& fichero, const p::AnsiString& error) {
  if (FAlFallarEscritura.Assigned()) FAlFallarEscritura(this, fichero, error);
}

void VercanoWeb::VistaCambiada(p::TObject* /*sender*/) {
  // Every thread that may still run shows its pages here.
  for (const auto& started : FStartedThreads) {
    if (auto hilo = started.Lock()) hilo->SetVisible(Shown());
  }
}

void VercanoWeb::EnlacePulsado(p::TObject* /*sender*/, const p::AnsiString& direccion, bool& abrir) {
  HazAlPulsarEnlace(direccion, abrir);
}

void VercanoWeb::HazAlPulsarEnlace(const p::AnsiString& direccion, bool& abrir) {
  if (FAlPulsarEnlace.Assigned()) FAlPulsarEnlace(this, direccion, abrir);
}

int VercanoWeb::Fallos() const {
  if (auto hilo = FHilo.Lock()) return hilo->Fallos();
  return 0;
}

bool VercanoWeb::EnEspera() const {
  if (auto hilo = FHilo.Lock()) return hilo->EnEspera();
  return false;
}

void VercanoWeb::Terminar() {
  if (auto hilo = FHilo.Lock()) hilo->Terminar();
}

void VercanoWeb::VuelveACargar() {
  if (auto hilo = FHilo.Lock()) hilo->VuelveACargar();
}

}  // namespace vercano
