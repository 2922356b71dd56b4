// The banner page thread: fetches one banner page address over and over,
// stores each page wrapped in a borderless, non-scrolling HTML page in a
// local file, reports each load on the UI thread, then pauses and waits for
// user activity (or a reload request) before the next fetch.
#pragma once

#include "vercano/Standard.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>

#include "vercano/Export.h"
#include "vercano/platform/Classes.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Http.h"
#include "vercano/platform/System.h"
#include "vercano/platform/Windows.h"

namespace vercano {

// What a banner page thread takes from a banner server at most, and how it
// spaces its attempts when the server fails.
struct VERCANO_API TAjustesBanner {
  // Bytes of a page body; a longer page fails the attempt, which is
  // retried like any failed one.
  std::size_t MaxPagina = std::size_t{4} << 20;
  // Time bounds of each attempt.
  platform::TTransferLimits Transferencia;
  // Pauses between failed attempts of one fetch: the first retry follows
  // at once, then the pause starts at PrimeraPausa milliseconds and
  // doubles up to MaxPausa, each varied at random by up to Variacion
  // (0.2: plus or minus 20 %) so that many hosts do not retry in step.
  int PrimeraPausa = 100;
  int MaxPausa = 30000;
  double Variacion = 0.2;
  // Automatic refresh, in milliseconds: the next page is fetched this long
  // after the last one was shown, without any input. Activity after the
  // pause still brings it sooner, and it never comes before the pause
  // (Intervalo) is over. 0 (the default): no refresh; the next page waits
  // for activity or VuelveACargar.
  int Refresco = 0;

  // The pause after the given number of failed attempts in a row, for a
  // variation drawn in [-1, 1].
  platform::DWORD PausaTrasFallos(int fallos, double azar) const;
};

// One failed attempt of a page fetch, for AlFallarCarga.
struct TFalloCarga {
  // What failed: the transport's error text ("connection refused ..."), or
  // the server's answer ("HTTP status 404 from ...").
  platform::AnsiString Causa;
  // The HTTP status when the server answered with 400 or more; 0 otherwise.
  int Estado = 0;
  // Attempts of this fetch so far, all failed, the reported one included.
  int Intentos = 0;
};

// Called on the UI thread with the failed attempt.
using TFalloEvent = platform::TMethod<platform::TObject*, const TFalloCarga&>;

// Called on the UI thread with the page file that could not be written and
// the error's text.
using TEscrituraEvent = platform::TMethod<platform::TObject*, const platform::AnsiString&,
                                          const platform::AnsiString&>;

class VERCANO_API THiloBanner : public platform::TThread {
 public:
  // Created not started and freeing itself when its body ends: set
  // Alfinalizar, then call Resume once. Nothing else may delete it; keep a
  // Ref<THiloBanner>() to reach it safely after Resume.
  THiloBanner(const platform::AnsiString& direccion, int intervalo,
              const platform::AnsiString& fichero);

  // Completion handler, called on the UI thread with this thread as sender
  // once per fetched page. Set it before Resume.
  const platform::TNotifyEvent& Alfinalizar() const { return FAlfinalizar; }
  void SetAlfinalizar(const platform::TNotifyEvent& handler) { FAlfinalizar = handler; }

  // Called on the UI thread, with this thread as sender, when attempts of a
  // fetch fail; set it before Resume. Queued, never waited for: the worker
  // goes on with its back-off meanwhile. At most one call per back-off
  // step: none while the last one still waits for the UI thread, none
  // sooner than Ajustes.PrimeraPausa (at least 100 ms) after it; a call
  // carries the latest failure when it was queued (the first call of a
  // fetch says attempt 1), so Intentos rises from call to call. No
  // call reaches the handler once DetachAlfinalizar has run or the thread
  // has ended.
  const TFalloEvent& AlFallarCarga() const { return FAlFallarCarga; }
  void SetAlFallarCarga(const TFalloEvent& handler) { FAlFallarCarga = handler; }
  // Failed attempts since the last GET that succeeded. Any thread.
  int Fallos() const { return FFallos.load(); }

  // Called on the UI thread, with this thread as sender, the page file and
  // the error's text, when the page file cannot be written; set it before
  // Resume. When assigned it replaces the "Error de E/S" box; the worker
  // waits for it as it would for the box, then reports the page as usual.
  // No call once DetachAlfinalizar or Abandonar has run. An exception
  // that leaves the handler is reported on standard error.
  const TEscrituraEvent& AlFallarEscritura() const { return FAlFallarEscritura; }
  void SetAlFallarEscritura(const TEscrituraEvent& handler) { FAlFallarEscritura = handler; }

  // Requests the stop (UI thread). User activity no longer counts; the
  // thread ends at the first wait that a VuelveACargar ends in a cycle
  // whose page was reported.
  void Terminar();
  // Asks for the next page (UI thread). Counts only once the current page
  // has been reported, and only while the thread waits after its pause.
  void VuelveACargar();
  // Whether the page can be seen (true from the start). While not, the
  // automatic refresh (Ajustes.Refresco) waits; once it is visible again,
  // a refresh that fell due meanwhile comes at once. Activity and
  // VuelveACargar still count. The desktop backend keeps it for a
  // VercanoWeb; any thread.
  bool Visible() const { return FVisible.load(); }
  void SetVisible(bool visible);
  // Whether the thread waits for its go-ahead now and has none yet: its
  // pause is over, so activity (until Terminar) or VuelveACargar brings the
  // next page at once. False while it fetches, reports or pauses, and once
  // a go-ahead was given. For a host that tells its user when input
  // counts; any thread.
  bool EnEspera() const { return FEnEspera.load() && !FRecargar.load(); }

  // Stops reports for good: no call of Alfinalizar or AlFallarCarga
  // reaches the handler's object after this returns. For an owner that goes while the thread lives; UI
  // thread only.
  void DetachAlfinalizar();
  // Ends the thread from whatever state it is in, for an owner that goes:
  // its hook leaves the application at once; a fetch in progress is given
  // up, with its retries and pauses; no file is written and no box shown
  // from then on; the thread frees itself. Any thread.
  void Abandonar();

  // Bounds and back-off; set before Resume.
  TAjustesBanner Ajustes;

  // The page template the fetched body is stored in.
  static constexpr std::string_view PageHead =
      R"(<HTML><BODY leftmargin="0" topmargin="0" marginwidth="0" marginheight="0" SCROLL="NO">)";
  static constexpr std::string_view PageTail = "</BODY></HTML>";

 protected:
  void Execute() override;
  // Reports a finished load (worker thread); a derived class may change
  // how the report is raised.
  virtual void HazFinalizar();
  // Reports the failed attempt last recorded, throttled as AlFallarCarga
  // says (worker thread); a derived class may change how it is raised.
  virtual void HazAlFallarCarga();
  // The failure report's UI-thread part.
  void LlamadaAFallar(const TFalloCarga& fallo);
  // A page file that could not be written, on the UI thread: the host's
  // AlFallarEscritura when assigned, else the box, shown without a loop of
  // its own; true when a box was shown, for the worker to wait for.
  bool LlamadaAFallarEscritura(const platform::AnsiString& error);

  // One fetch with retries until a GET returns (worker thread).
  void BajarseLink();
  // The report's UI-thread part.
  void LlamadaAFinalizar();
  // Success handler of the HTTP client: wraps and stores the page, then
  // reports it (worker thread, inside the GET).
  void HTTPSuccess(platform::CmdType cmd);
  // A failure handler of the same shape; nothing attaches it.
  void HTTPFAILURE(platform::CmdType cmd);
  // The application's message hook while this thread runs (UI thread).
  void AppMessage(platform::MSG& msg, bool& handled);

  // Written by the worker only; names a client only while a fetch runs.
  std::unique_ptr<platform::TNMHTTP> FHTTP;
  // Written by the owner before Resume, read afterwards.
  platform::TNotifyEvent FAlfinalizar;
  platform::AnsiString FFichero;
  // Set by Terminar (UI), never cleared; read by both threads.
  std::atomic<bool> FParado{false};
  platform::AnsiString FDireccion;
  int FIntervalo;
  // Go-ahead: set by AppMessage / VuelveACargar (UI), cleared by the worker
  // after each pause.
  std::atomic<bool> FRecargar{false};
  // Set by the worker once it has cleared FRecargar after the pause, until
  // its go-ahead wait ends.
  std::atomic<bool> FEnEspera{false};
  // Worker only: the current GET attempt returned.
  bool FBajado = false;
  // Set by LlamadaAFinalizar (UI), cleared by the worker at each cycle's
  // start.
  std::atomic<bool> FFinalizado{false};

  // Cuts the go-ahead wait short when FRecargar is set.
  platform::TWakeSignal FDespertar;
  // Set by DetachAlfinalizar (UI); tested by the worker before it marshals
  // a report and again on the UI thread before the handler is called.
  std::atomic<bool> FHandlerDetached{false};
  // Set by Abandonar (any thread), never cleared; tested by the worker
  // before each step that fetches, writes or shows, and by the hook.
  std::atomic<bool> FAbandonado{false};
  // Cuts the pauses short when FAbandonado is set; go-aheads do not.
  platform::TWakeSignal FCorte;
  // Set by SetVisible (any thread), read by the worker's wait.
  std::atomic<bool> FVisible{true};
  // Worker only: when this cycle's page was reported, if it was.
  std::optional<std::chrono::steady_clock::time_point> FMostrado;

  // A pause that only the application's shutdown (which raises) and
  // Abandonar cut short (worker thread).
  void Pausa(platform::DWORD ms);
  // Waits for the next go-ahead: activity, VuelveACargar, the owner's end,
  // or the automatic refresh due at the given time while the page is
  // visible (worker thread).
  void EsperarSiguiente(std::chrono::steady_clock::time_point refresco);

 private:
  // Worker only: draws the back-off's variation.
  std::minstd_rand FAzar{std::random_device{}()};

  // Written by the owner before Resume, read afterwards.
  TFalloEvent FAlFallarCarga;
  TEscrituraEvent FAlFallarEscritura;
  // Written by the worker, read by anyone.
  std::atomic<int> FFallos{0};
  // The open "Error de E/S" box, shared with its answer, which may come
  // after the thread has gone (defined with the thread's code).
  struct TCaja;
  std::shared_ptr<TCaja> FCaja;
  // The failure reports on their way to the UI thread, shared with the
  // queued work (defined with the thread's code).
  struct TAvisoFallo;
  std::shared_ptr<TAvisoFallo> FAviso;
  static void EntregarFallo(const std::shared_ptr<TAvisoFallo>& aviso, THiloBanner* hilo);

  friend struct THiloBannerTypeInfo;
};

}  // namespace vercano
