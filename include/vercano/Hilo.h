// The CGI banner thread: asks a banner CGI which banner to show, downloads
// its image into a local file, and hands picture, link and alternate text to
// the host on the host's UI thread. It repeats whenever the host gives the
// go-ahead.
#pragma once

#include "vercano/Standard.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>

#include "vercano/Export.h"
#include "vercano/platform/Classes.h"
#include "vercano/platform/Graphics.h"
#include "vercano/platform/System.h"
#include "vercano/platform/WinInet.h"
#include "vercano/platform/Windows.h"

namespace vercano {

// A boolean that one thread sets and another waits for. Setting it true
// wakes a wait in progress at once; a wait costs nothing until then. Only
// one thread may wait on it.
class VERCANO_API TWakeableFlag {
 public:
  TWakeableFlag() = default;
  TWakeableFlag(const TWakeableFlag&) = delete;
  TWakeableFlag& operator=(const TWakeableFlag&) = delete;

  // Stores the value; true also wakes the waiting side. Any thread.
  TWakeableFlag& operator=(bool value);
  bool Load() const { return value_.load(); }
  operator bool() const { return value_.load(); }

  // The waiting side: returns once the flag has been set true during the
  // wait or since the last one, or Wake was called. The caller
  // re-tests the flag (and what else it waits for).
  void Wait();
  // The same, until the deadline at most; false when it passed.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Ends a wait in progress (or the next one) without a value. Any thread.
  void Wake();

 private:
  std::atomic<bool> value_{false};
  platform::TWakeSignal wake_;
};

// What a CGI thread takes from a banner server at most. The defaults suit
// banners of a few hundred pixels; a host may lower them (or raise them
// for bigger images) when it creates the thread.
struct VERCANO_API TAjustesHilo {
  // Bytes of the CGI reply read; reading stops there and the fields are
  // taken from what was read.
  std::size_t MaxRespuesta = std::size_t{1} << 20;
  // Bytes of the image; a longer image ends the thread as a failed write
  // would, leaving the host's picture and buffers as they were.
  std::size_t MaxImagen = std::size_t{16} << 20;
  // Time bounds of each request: those of a new internet session (its
  // connect time-out is longer than the HTTP client's).
  platform::TTransferLimits Transferencia = platform::InternetSessionLimits();
  // What decoding the image may cost; past it the image is refused as a
  // non-image is.
  platform::TDecodeLimits Decodificacion;
  // Off: a cycle that has nothing to show (no image could be fetched or
  // loaded) ends the thread. On: the failure is reported and the cycle
  // runs again after the back-off below, until a banner comes; the host's
  // picture and buffers keep their last banner meanwhile. A file that
  // cannot be written, or an image over MaxImagen, still ends the thread.
  bool Reintentar = false;
  // The back-off between such cycles, as the banner page thread's (see
  // TAjustesBanner): the first retry at once, then PrimeraPausa ms
  // doubling to MaxPausa, each varied by up to Variacion; it starts again
  // after a hand-off. Failure reports are spaced by PrimeraPausa (at least
  // 100 ms).
  int PrimeraPausa = 100;
  int MaxPausa = 30000;
  double Variacion = 0.2;

  // The pause after the given number of failed cycles in a row, for a
  // variation drawn in [-1, 1].
  platform::DWORD PausaTrasFallos(int fallos, double azar) const;
  // Automatic refresh, in milliseconds: the next cycle starts this long
  // after the last hand-off, without Repetir. Repetir after the pause
  // still starts it sooner, and it never starts before the pause is over.
  // 0 (the default): no refresh; the next cycle waits for Repetir.
  int Refresco = 0;
};

// What one hand-off brought, for THilo's AlRecibirBanner.
struct TLlegada {
  // The image was downloaded in this cycle; false: its address could not
  // be opened and the file of an earlier cycle was loaded again.
  bool Descargada = false;
  // The CGI address could be opened in this cycle; false: link, image
  // address and alternate text are those of the last reply that was read.
  bool CGIAbierto = false;
  // Number of this hand-off, from 1.
  int Entrega = 0;
};

// Called on the UI thread with the thread as sender.
using TLlegadaEvent = platform::TMethod<platform::TObject*, const TLlegada&>;

// The kind of failure that ended a CGI banner thread.
enum class TTipoFin {
  Ninguno,   // none: the thread has not ended
  CGI,       // opening the session or asking the CGI
  Descarga,  // downloading the image (a bound of TAjustesHilo among others)
  Fichero,   // creating, writing or closing the image file
  Imagen,    // the picture could not load the file, or the image was cut short
  Cierre,    // the application shut down
};

// One failed step of a CGI thread's cycle, for THilo's AlFallarPaso.
struct TFalloPaso {
  // The step: CGI (the session or the CGI request), Descarga (opening the
  // image address), Imagen (the picture could not load the file).
  TTipoFin Paso = TTipoFin::Ninguno;
  // What failed, with the address: "http://...: connection refused",
  // "http://...: HTTP status 500", or the picture's message.
  platform::AnsiString Causa;
  // The HTTP status when the server answered with 400 or more; 0 otherwise.
  int Estado = 0;
  // Cycles in a row with a failed step, this one included.
  int Intentos = 0;
};

// Called on the UI thread with the thread as sender.
using TFalloPasoEvent = platform::TMethod<platform::TObject*, const TFalloPaso&>;

// Why a CGI banner thread ended: the kind and the failure's text, e.g.
// "image file /tmp/x: permission denied" or "picture: not a readable
// image: /tmp/x". When the picture had nothing to load because the CGI or
// the image address could not be reached in that cycle, the kind and the
// text are that first failure's, the picture's message after it:
// "CGI: http://...: connection refused; picture: cannot open /tmp/x: ...".
// A thread that was abandoned keeps Ninguno.
struct TMotivoFin {
  TTipoFin Tipo = TTipoFin::Ninguno;
  platform::AnsiString Mensaje;
};

// The CGI banner thread. It starts at once and runs its cycle until an
// error ends it or the process ends:
//   open an internet session ("Quelvaro" as user agent); call the CGI at the
//   template address, with the first "$remote_addr" replaced by this
//   machine's IPv4 address; take link, image address and alternate text out
//   of the reply; download the image into the image file and decode it;
//   on the UI thread put the decoded image into the picture and fill the
//   two buffers; sleep the pause; clear Repetir and wait until the host
//   sets it again. The UI thread's part is a few moves and copies: the
//   decoding runs on the thread.
//
// The object frees itself when the thread ends (for instance when the image
// file cannot be written or cannot be decoded); the host never
// deletes it. The picture and the buffers belong to the host, who keeps them
// alive while the thread lives. Any thread may end the object at any time,
// so a host keeps a safe reference, never the raw pointer:
//
//   auto hilo = THilo::Crear(&picture, cgi, file, 5000, link, alterna,
//                            TNotifyEvent::Bind<&Host::HiloEnded>(this), {},
//                            TLlegadaEvent::Bind<&Host::BannerArrived>(this));
//   if (auto t = hilo.Lock()) t->Repetir = true;   // next banner
//   if (!hilo.Alive()) ...                         // it has ended
//
// The end is also reported through OnTerminate (given to Crear), on the UI
// thread, before the object goes. The application's shutdown releases a
// thread that sleeps, waits or waits for its hand-off.
class VERCANO_API THilo : public platform::TThread {
 public:
  // Stores the arguments and starts the thread. link and alterna are the
  // host's buffers with their capacity; the hand-off writes the link and a
  // zero byte into the first, the alternate text, CR, LF and a zero byte
  // into the second, cutting a text that does not fit so that what follows
  // it still fits. A buffer of size 1 gets only the zero byte; a size of 2
  // gets CR and the zero byte in the alternate-text buffer; size 0 gets
  // nothing. A null picture is refused (platform::Exception) before the
  // thread starts.
  //
  // The thread may end (and free the object) before this returns to the
  // caller; a host that must know the object still exists uses Crear.
  THilo(platform::TPicture* picture, platform::AnsiString cgi, platform::AnsiString fichero,
        int intervalo, std::span<char> bufferLink, std::span<char> bufferAlterna,
        const TAjustesHilo& ajustes = TAjustesHilo());

  // Same as the constructor, but sets OnTerminate to alTerminar and takes the
  // safe reference before the thread starts, so neither can miss the end.
  static platform::TThreadRef<THilo> Crear(platform::TPicture* picture, platform::AnsiString cgi,
                                           platform::AnsiString fichero, int intervalo,
                                           std::span<char> bufferLink,
                                           std::span<char> bufferAlterna,
                                           platform::TNotifyEvent alTerminar = {},
                                           const TAjustesHilo& ajustes = TAjustesHilo(),
                                           TLlegadaEvent alRecibirBanner = {},
                                           TFalloPasoEvent alFallarPaso = {});

  // Fired on the UI thread at the end of every hand-off, after the picture
  // and both buffers have been filled, with this thread as sender: also
  // when the same banner was handed off again. Given to Crear, so that it
  // is in place before the first hand-off. An exception that leaves the
  // handler is reported on standard error and does not end the thread.
  const TLlegadaEvent& AlRecibirBanner() const { return FAlRecibirBanner; }

  // Fired on the UI thread, with this thread as sender, when a step of a
  // cycle fails (see TFalloPaso): the first failed step of each cycle, as
  // the later ones follow from it (no reply, so no image address, so no
  // file to load). Given to Crear. Queued, never waited for: the worker
  // goes on meanwhile. At most one call per back-off step: none while the
  // last one still waits for the UI thread, none sooner than PrimeraPausa
  // (at least 100 ms) after it. Every call comes before OnTerminate; none
  // after it, none after Abandonar.
  const TFalloPasoEvent& AlFallarPaso() const { return FAlFallarPaso; }

  // Ends the thread for a host that no longer wants its banners, say a
  // dialog that closes (UI thread). When it returns no hand-off is in
  // progress and none follows: the host may free the picture and the two
  // buffers at once. The thread then ends from whatever it does (a fetch
  // is cut, a pause or wait ends), reports nothing more (no AlRecibirBanner,
  // AlFallarPaso or OnTerminate) and frees itself. A second call does
  // nothing; reach the thread through its safe reference, which is empty
  // once it has ended.
  void Abandonar();

  // Why the thread ended: set by the thread just before it ends, so a
  // host reads it in OnTerminate (given to Crear), on the UI thread, before
  // the object goes; Tipo is Ninguno while the thread runs. Any thread.
  TMotivoFin MotivoFin() const;

  // The steps of the cycle that depend on their arguments alone.

  // The value between the first case-insensitive "<A HREF=\"" and the
  // next "\">" after it, the first "<IMG SRC=\"" and the next "\"", the
  // first " ALT=\"" and the next "\"": taken from the reply as it stands,
  // "" when the closing marker follows at once, "#ERROR" when a marker is
  // missing.
  static platform::AnsiString SacarLink(const platform::AnsiString& reply);
  static platform::AnsiString SacarImagen(const platform::AnsiString& reply);
  static platform::AnsiString SacarAlterna(const platform::AnsiString& reply);

  // The CGI address: the template with its first "$remote_addr" (exact
  // case) replaced by ip; a template without it unchanged.
  static platform::AnsiString DireccionCGI(const platform::AnsiString& cgiTemplate,
                                           const platform::AnsiString& ip);

  // The dotted form of the last IPv4 address this machine's host name
  // resolves to, or "" when there is none.
  static platform::AnsiString LocalIP();

  // Writes text and a zero byte into buffer, text cut to fit.
  static void CopiarLink(std::span<char> buffer, const platform::AnsiString& text);
  // Writes text, CR, LF and a zero byte into buffer, text cut first, then
  // the line end, so that the zero byte always fits.
  static void CopiarAlterna(std::span<char> buffer, const platform::AnsiString& text);

 protected:
  void Execute() override;
  // Reports the end unless the host abandoned the thread; the failure
  // reports still queued come first.
  void DoTerminate() override;
  // Fires AlRecibirBanner when assigned (UI thread, inside the hand-off).
  virtual void HazAlRecibirBanner(const TLlegada& llegada);
  // Queues the failure for AlFallarPaso, throttled as it says (worker).
  virtual void HazAlFallarPaso(const TFalloPaso& fallo);

 private:
  struct NoStart {};
  THilo(NoStart, platform::TPicture* picture, platform::AnsiString cgi,
        platform::AnsiString fichero, int intervalo, std::span<char> bufferLink,
        std::span<char> bufferAlterna, const TAjustesHilo& ajustes);

  void AbrirInternet();
  void BuscarCGI();
  void BajarFichero();
  void DecodificarImagen();
  void AlmacenarImagen();
  void RepetirBucle();
  // One cycle up to and with its hand-off (worker).
  void Ciclo();
  // Inside the catch of a failed cycle: whether Reintentar lets it run
  // again; if so the failure was reported and the back-off has passed.
  bool Reintento();
  // A pause that only Abandonar and the application's shutdown cut short.
  void Pausa(platform::DWORD ms);
  // Notes a failed step of this cycle (the first one is kept for the end's
  // reason) and reports it.
  void AnotarFallo(TTipoFin paso, platform::AnsiString causa, int estado = 0);
  // When the last hand-off ended (worker only).
  std::chrono::steady_clock::time_point FEntregado;
  // Set by SetVisible (any thread), read by the wait.
  std::atomic<bool> FVisible{true};
  // Set by the worker once it has cleared Repetir after the pause, until
  // its go-ahead wait ends.
  std::atomic<bool> FEnEspera{false};
  // Records why the thread ends: the failure in flight, raised in a step
  // of kind paso.
  void AnotarFin(TTipoFin paso);

  platform::AnsiString FCGI;
  platform::AnsiString FFichero;
  int FIntervalo;
  TAjustesHilo FAjustes;
  platform::TPicture* FPicture;
  platform::TInternetHandle FInternet;  // this cycle's session; null when it failed
  std::span<char> FBufferLink;
  std::span<char> FBufferAlterna;
  // Written by the worker in BuscarCGI, read on the UI thread in the
  // hand-off while the worker is blocked in Synchronize.
  platform::AnsiString FLink;
  platform::AnsiString FImagen;
  // The image file decoded on the worker, moved into the picture by the
  // hand-off; afterwards the picture's previous image, freed on the worker.
  platform::TPictureData FImagenDecodificada;
  // Worker only until the hand-off reads them: what this cycle achieved,
  // the kind of step under way (for the end's reason) and the hand-offs.
  bool FCGIAbierto = false;
  bool FDescargada = false;
  TTipoFin FPaso = TTipoFin::CGI;
  int FEntregas = 0;
  TLlegadaEvent FAlRecibirBanner;
  TFalloPasoEvent FAlFallarPaso;
  // Written once by the worker as it ends; read by any thread.
  mutable std::mutex FFinLock;
  TMotivoFin FMotivoFin;
  // Worker only: this cycle's first failed step, the cycles in a row that
  // had one, the failed cycles since the last hand-off (the back-off's
  // count) and the back-off's variation.
  std::optional<TFalloPaso> FPrimerFallo;
  int FCiclosFallidos = 0;
  int FReintentos = 0;
  std::minstd_rand FAzar{std::random_device{}()};
  // Set by Abandonar (UI thread), never cleared; tested by the UI-thread
  // parts before they touch the host's objects, and by the worker between
  // steps. FCorte ends the pauses, FCancel the transfers.
  std::atomic<bool> FAbandonado{false};
  platform::TWakeSignal FCorte;
  platform::TInternetCancel FCancel;
  // The failure reports on their way to the UI thread, shared with the
  // queued work (defined with the thread's code).
  struct TAvisos;
  std::shared_ptr<TAvisos> FAvisos;
  static void EntregarFallo(const std::shared_ptr<TAvisos>& avisos, THilo* hilo,
                            const TFalloPaso& fallo);
  // Leaves the cycle once Abandonar has run (worker).
  void SiAbandonado() const;

 public:
  // The host's go-ahead for the next cycle: set it true once the pause after
  // a hand-off has run out. The cycle sets it false after the pause, so a
  // go-ahead given before then is lost.
  TWakeableFlag Repetir;
  // Whether the thread waits for its go-ahead now and has none yet: the
  // pause after its hand-off is over, so setting Repetir starts the next
  // cycle at once. False while a cycle or the pause runs, and once Repetir
  // was set. For a host that tells its user when input counts; any thread.
  bool EnEspera() const { return FEnEspera.load() && !Repetir.Load(); }
  // Whether the host shows the picture now (true from the start). While
  // not, the automatic refresh (TAjustesHilo::Refresco) waits; once shown
  // again, a refresh that fell due meanwhile comes at once. Any thread.
  bool Visible() const { return FVisible.load(); }
  void SetVisible(bool visible);
  // True once an image address has been opened for download; never false
  // again. Written by the worker, read by the host.
  std::atomic<bool> Descargado{false};

 private:
  platform::AnsiString FAlterna;
};

}  // namespace vercano
