// The web banner component: an embedded browser that shows a banner page
// fetched, wrapped and stored by a banner page thread, and a new page after
// each pause on user activity or on request.
#pragma once

#include "vercano/Standard.h"

#include <vector>

#include "vercano/Export.h"
#include "vercano/HiloBanner.h"
#include "vercano/platform/Browser.h"
#include "vercano/platform/Classes.h"
#include "vercano/platform/System.h"

namespace vercano {

// A link the user clicked in the banner: the component, the address, and
// whether it may be opened (true when the handler is called).
using TEnlaceEvent = platform::TLinkClickEvent;

class VERCANO_API VercanoWeb : public platform::TWebBrowser {
 public:
  // Created exactly as the browser control, with its owner.
  explicit VercanoWeb(platform::TComponent* owner);
  // Ends every thread this component started (see THiloBanner::Abandonar):
  // no report, fetch, file or box for a component that is gone.
  ~VercanoWeb() override;

  // Address of the banner page, handed to each new thread.
  const platform::AnsiString& Direccion() const { return FDireccion; }
  void SetDireccion(const platform::AnsiString& direccion) { FDireccion = direccion; }
  // Pause after each page, in milliseconds, handed to each new thread
  // (a negative pause counts as 0).
  int Intervalo() const { return FIntervalo; }
  void SetIntervalo(int intervalo) { FIntervalo = intervalo; }
  // Fired on the UI thread, with this component as sender, after each page
  // has been handed to the browser.
  const platform::TNotifyEvent& AlNotificarCarga() const { return FAlNotificarCarga; }
  void SetAlNotificarCarga(const platform::TNotifyEvent& handler) { FAlNotificarCarga = handler; }

  // Bounds and back-off handed to each new thread (see TAjustesBanner).
  TAjustesBanner Ajustes;

  // Fired on the UI thread, with this component as sender, when an attempt
  // to fetch the banner page fails, at most once per back-off step (see
  // THiloBanner::AlFallarCarga).
  const TFalloEvent& AlFallarCarga() const { return FAlFallarCarga; }
  void SetAlFallarCarga(const TFalloEvent& handler) { FAlFallarCarga = handler; }
  // Fired on the UI thread, with this component as sender, the page file
  // and the error's text, when the page file cannot be written: assigned,
  // it replaces the "Error de E/S" box. Handed to each new thread: assign
  // it before CargarImagen.
  const TEscrituraEvent& AlFallarEscritura() const { return FAlFallarEscritura; }
  void SetAlFallarEscritura(const TEscrituraEvent& handler) { FAlFallarEscritura = handler; }
  // Fired on the UI thread, with this component as sender, when the user
  // clicks a link in the banner (desktop backend), before the link is
  // opened; the handler sets its last argument to false to keep it closed.
  // The component uses the control's OnLinkClick (and OnShownChanged, for
  // the refresh): leave those alone.
  const TEnlaceEvent& AlPulsarEnlace() const { return FAlPulsarEnlace; }
  void SetAlPulsarEnlace(const TEnlaceEvent& handler) { FAlPulsarEnlace = handler; }
  // Failed attempts of the last thread since its last page arrived; 0
  // when there is no thread or it has ended. UI thread.
  int Fallos() const;
  // Whether the last thread waits for its go-ahead and has none yet (see
  // THiloBanner::EnEspera): a key press or a click now brings the next
  // page. False when there is no thread or it has ended. UI thread.
  bool EnEspera() const;

  // Starts showing banners stored in the local file at path: a new thread
  // with the current address and pause. An earlier thread runs on but is
  // no longer reached by Terminar and VuelveACargar.
  void CargarImagen(const platform::AnsiString& path);
  // Stops the last thread (see THiloBanner::Terminar). Does nothing when
  // there is no thread or it has ended.
  void Terminar();
  // Asks the last thread for the next page (see THiloBanner::VuelveACargar).
  // Does nothing when there is no thread or it has ended.
  void VuelveACargar();

  // The completion handler installed on each thread: shows the current
  // page file and fires AlNotificarCarga. UI thread.
  void CargaImagen(platform::TObject* sender);
  // The failure handler installed on each thread: fires AlFallarCarga. UI
  // thread.
  void FalloCarga(platform::TObject* sender, const TFalloCarga& fallo);
  // The write failure handler installed on each thread while
  // AlFallarEscritura is assigned: fires it. UI thread.
  void FalloEscritura(platform::TObject* sender, const platform::AnsiString& fichero,
                      const platform::AnsiString& error);
  // Fires AlNotificarCarga when assigned. UI thread.
  virtual void HazAlNotificarCarga();

 protected:
  // Fire AlFallarCarga and AlPulsarEnlace when assigned.
  virtual void HazAlFallarCarga(const TFalloCarga& fallo);
  virtual void HazAlPulsarEnlace(const platform::AnsiString& direccion, bool& abrir);
  // Fires AlFallarEscritura when assigned.
  virtual void HazAlFallarEscritura(const platform::AnsiString& fichero,
                                    const platform::AnsiString& error);

  platform::AnsiString FDireccion;
  platform::AnsiString FFichero;
  int FIntervalo = 0;
  platform::TNotifyEvent FAlNotificarCarga;
  // The thread started by the last CargarImagen; never cleared.
  platform::TThreadRef<THiloBanner> FHilo;
  // Every thread this component started that may still be alive.
  std::vector<platform::TThreadRef<THiloBanner>> FStartedThreads;
  TFalloEvent FAlFallarCarga;
  TEnlaceEvent FAlPulsarEnlace;
  TEscrituraEvent FAlFallarEscritura;

 private:
  // The control's visibility event, bound by the constructor: the threads'
  // automatic refresh waits while the control cannot be seen.
  void VistaCambiada(platform::TObject* sender);
  // The control's click event, bound by the constructor.
  void EnlacePulsado(platform::TObject* sender, const platform::AnsiString& direccion, bool& abrir);

  friend struct VercanoWebTypeInfo;
};

}  // namespace vercano
