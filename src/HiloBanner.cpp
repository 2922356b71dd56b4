// The banner page thread: its cycle, the page file and the activity hook.
#include "vercano/HiloBanner.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "BackOff.h"
#include "vercano/platform/SysUtils.h"

namespace vercano {

namespace p = platform;

#if defined(_WIN32)
// A DLL exports only the data it defines: hosts read the template too.
constexpr std::string_view THiloBanner::PageHead;
constexpr std::string_view THiloBanner::PageTail;
#endif

namespace {

// Adds the thread's own hook to the application's watchers as the body
// starts and takes it out as the body ends, on every path. The other
// threads' hooks and the host's OnMessage stay.
class OwnHookRemoval {
 public:
  // Only key presses and left clicks count: no other message calls it.
  explicit OwnHookRemoval(const p::TMessageEvent& own) : own_(own) {
    p::Application->Watchers.Add(own_, {p::WM_KEYDOWN, p::WM_LBUTTONDOWN});
  }
  OwnHookRemoval(const OwnHookRemoval&) = delete;
  OwnHookRemoval& operator=(const OwnHookRemoval&) = delete;
  ~OwnHookRemoval() { p::Application->Watchers.Remove(own_); }

 private:
  p::TMessageEvent own_;
};

// Frees the client of one fetch when the fetch ends, on every path.
class FetchClientRelease {
 public:
  explicit FetchClientRelease(std::unique_ptr<p::TNMHTTP>& client) : client_(client) {}
  FetchClientRelease(const FetchClientRelease&) = delete;
  FetchClientRelease& operator=(const FetchClientRelease&) = delete;
  ~FetchClientRelease() { client_.reset(); }

 private:
  std::unique_ptr<p::TNMHTTP>& client_;
};

}  // namespace

// The failure reports of one thread on their way to the UI thread. The
// queued work holds this record, not the thread: it reaches the thread only
// after the record said the body still runs, and the body, as it ends,
// waits for a report that is being handled, so the thread (the handler's
// sender) outlives every call of the handler.
struct THiloBanner::TAvisoFallo {
  std::mutex lock;
  std::condition_variable entregado;
  TFalloCarga reciente; // the latest failure
  TFalloCarga ultimo;   // what the queued call carries: the latest when it was queued
  bool enCola = false;  // a call waits in the queue
  std::optional<std::chrono::steady_clock::time_point> encolado;  // when the last was queued
  int entregando = 0;   // calls running on the UI thread (a handler may pump)
  bool cerrado = false; // the body has ended: no call any more
};

struct THiloBanner::TCaja {
  std::atomic<bool> cerrada{true};
  p::TWakeSignal cierre;  // the answer, or Abandonar
};

namespace {

// Closes the reports as the body ends, on every path, and waits for a
// call that is running.
class ReportsClosing {
 public:
  ReportsClosing(std::mutex& lock, std::condition_variable& done, bool& closed, int& running)
      : lock_(lock), done_(done), closed_(closed), running_(running) {}
  ReportsClosing(const ReportsClosing&) = delete;
  ReportsClosing& operator=(const ReportsClosing&) = delete;
  ~ReportsClosing() {
    std::unique_lock guard(lock_);
    closed_ = true;
    done_.wait(guard, [this] { return running_ == 0; });
  }

 private:
  std::mutex& lock_;
  std::condition_variable& done_;
  bool& closed_;
  int& running_;
};

// The cause of a failed attempt, from the exception in flight.
TFalloCarga FailureInFlight() {
  try {
    throw;
  } catch (const p::EHTTPError& error) {
    return {error.what(), error.StatusCode, 0};
  } catch (const std::exception& error) {
    return {error.what(), 0, 0};
  } catch (...) {
    return {"not a std::exception", 0, 0};
  }
}

}  // namespace

p::DWORD TAjustesBanner::PausaTrasFallos(int fallos, double azar) const {
  return detail::PausaTrasFallos(PrimeraPausa, MaxPausa, Variacion, fallos, azar);
}

THiloBanner::THiloBanner(const p::AnsiString& direccion, int intervalo,
                         const p::AnsiString& fichero)
    : FFichero(fichero),
      FDireccion(direccion),
      FIntervalo(intervalo),
      FCaja(std::make_shared<TCaja>()),
      FAviso(std::make_shared<TAvisoFallo>()) {
  FreeOnTerminate = true;
  FParado.store(false);
}

void THiloBanner::Execute() {
  const ReportsClosing reportsClosing(FAviso->lock, FAviso->entregado, FAviso->cerrado,
                                      FAviso->entregando);
  // An owner that went before the body started leaves nothing to show.
  if (FAbandonado.load()) return;
  const OwnHookRemoval hookRemoval(p::TMessageEvent::Bind<&THiloBanner::AppMessage>(this));

  // The platform's sleep takes an unsigned count: a negative pause would
  // mean weeks, so it counts as none.
  const p::DWORD pause = FIntervalo < 0 ? 0 : static_cast<p::DWORD>(FIntervalo);
  do {
    FFinalizado.store(false);
    FMostrado.reset();
    BajarseLink();
    // The refresh counts from the moment the page was shown (else from the
    // end of the fetch), not from the end of the transfer behind it.
    const auto refresco = FMostrado.value_or(std::chrono::steady_clock::now()) +
                          std::chrono::milliseconds(std::max(0, Ajustes.Refresco));
    if (FParado.load()) Terminate();
    // Only the application's shutdown and an owner that goes cut the
    // pause short.
    Pausa(pause);
    FRecargar.store(false);
    FEnEspera.store(true);
    EsperarSiguiente(refresco);
    FEnEspera.store(false);
  } while (!Terminated() && !FAbandonado.load());
}

void THiloBanner::EsperarSiguiente(std::chrono::steady_clock::time_point refresco) {
  using Clock = std::chrono::steady_clock;
  // Sleeps until a go-ahead (or the owner's end, or the refresh) wakes it,
  // without a poll. A wake left over from the pause is absorbed by the
  // re-test of the flags. A stopped thread refreshes no more.
  const bool refreshes = Ajustes.Refresco > 0;
  while (!FRecargar.load() && !FAbandonado.load()) {
    if (!refreshes || FParado.load() || !FVisible.load()) {
      FDespertar.Wait();  // SetVisible wakes it too
      continue;
    }
    if (Clock::now() >= refresco) return;
    FDespertar.WaitUntil(refresco);
  }
}

void THiloBanner::SetVisible(bool visible) {
  if (FVisible.exchange(visible) == visible) return;
  FDespertar.Notify();
}

void THiloBanner::Pausa(p::DWORD ms) {
  // The wait ends at its deadline or on Abandonar's notify, which comes
  // after FAbandonado is set; the shutdown throws out of it.
  if (ms != 0 && !FAbandonado.load()) FCorte.WaitFor(ms);
}

void THiloBanner::BajarseLink() {
  if (FParado.load() || FAbandonado.load()) return;
  FHTTP = std::make_unique<p::TNMHTTP>(p::Application);
  const FetchClientRelease release(FHTTP);
  FHTTP->OnSuccess = p::THTTPEvent::Bind<&THiloBanner::HTTPSuccess>(this);
  FHTTP->MaxBodyBytes = Ajustes.MaxPagina;
  FHTTP->Limits = Ajustes.Transferencia;
  FHTTP->Cancelled = [this] { return FAbandonado.load(); };
  std::uniform_real_distribution<double> variation(-1.0, 1.0);
  FBajado = false;
  int fallos = 0;
  while (!FBajado && !FAbandonado.load()) {
    // Any failure, whatever was thrown, counts as a failed attempt and is
    // repeated after the back-off's pause. The application's shutdown is
    // no failure: it passes and ends the thread.
    try {
      FHTTP->Get(FDireccion);  // HTTPSuccess has set the failures back to 0
      FBajado = true;
    } catch (const p::EApplicationShutdown&) {
      throw;
    } catch (...) {
      FBajado = false;
      ++fallos;
      FFallos.fetch_add(1);
      TFalloCarga fallo = FailureInFlight();
      fallo.Intentos = fallos;
      {
        const std::lock_guard guard(FAviso->lock);
        FAviso->reciente = std::move(fallo);
      }
      // An owner that went gave the fetch up: that is no failure to report.
      if (!FAbandonado.load()) HazAlFallarCarga();
      Pausa(Ajustes.PausaTrasFallos(fallos, variation(FAzar)));
    }
  }
}

void THiloBanner::HazAlFallarCarga() {
  if (!FAlFallarCarga.Assigned() || FHandlerDetached.load()) return;
  const auto now = std::chrono::steady_clock::now();
  const auto spacing = std::chrono::milliseconds(std::max(Ajustes.PrimeraPausa, 100));
  {
    const std::lock_guard guard(FAviso->lock);
    if (FAviso->enCola || (FAviso->encolado && now - *FAviso->encolado < spacing)) return;
    FAviso->enCola = true;
    FAviso->encolado = now;
    // Taken now, not when the UI thread runs the call: the first retry
    // follows at once, and its failure must not stand in for the first.
    FAviso->ultimo = FAviso->reciente;
  }
  // Queued, not synchronized: a dead server must not hold the worker up on
  // a busy UI thread. The work carries the shared record (see TAvisoFallo).
  if (!p::Application->Queue([aviso = FAviso, hilo = this] { EntregarFallo(aviso, hilo); })) {
    const std::lock_guard guard(FAviso->lock);
    FAviso->enCola = false;
  }
}

void THiloBanner::EntregarFallo(const std::shared_ptr<TAvisoFallo>& aviso, THiloBanner* hilo) {
  TFalloCarga fallo;
  {
    const std::lock_guard guard(aviso->lock);
    aviso->enCola = false;
    if (aviso->cerrado) return;  // the thread may be gone: hilo is not touched
    ++aviso->entregando;
    fallo = aviso->ultimo;
  }
  // From here to the end of the call the body waits before it ends.
  struct Done {
    TAvisoFallo& aviso;
    ~Done() {
      {
        const std::lock_guard guard(aviso.lock);
        --aviso.entregando;
      }
      aviso.entregado.notify_all();
    }
  } done{*aviso};
  hilo->LlamadaAFallar(fallo);
}

void THiloBanner::LlamadaAFallar(const TFalloCarga& fallo) {
  // The detach runs on the UI thread too: this test keeps a report from
  // reaching an owner that has gone.
  if (FHandlerDetached.load()) return;
  if (FAlFallarCarga.Assigned()) FAlFallarCarga(this, fallo);
}

void THiloBanner::HTTPSuccess(p::CmdType /*cmd*/) {
  // The GET has succeeded: the report below already sees no failures.
  FFallos.store(0);
  if (FParado.load() || FAbandonado.load()) return;

  // Build the page beside the body and move it in: at most the body and
  // the page are alive at once.
  p::AnsiString& body = FHTTP->Body;
  p::AnsiString page;
  page.reserve(PageHead.size() + body.size() + PageTail.size());
  page.append(PageHead).append(body).append(PageTail);
  body = std::move(page);

  try {
    const p::AnsiString dir = p::ExtractFilePath(FFichero);
    // Only this one level is created; what fails here shows when the file
    // is opened.
    if (!p::DirectoryExists(dir)) p::CreateDirectoryA(dir.c_str(), nullptr);
    p::DeleteFile(FFichero);
    // The page file is rewritten whole on every load. The file object is
    // closed by its scope before the box is shown.
    p::TTextFile file;
    file.Assign(FFichero);
    file.Rewrite();
    file.Write(FHTTP->Body);
    file.WriteLine();
    file.Close();
  } catch (const p::EApplicationShutdown&) {
    throw;
  } catch (...) {
    // A failure of any kind shows the box; only the application's end
    // passes through. Tested again on the UI thread, where the owner goes: no box for a
    // component that is gone.
    if (!FAbandonado.load()) {
      const p::AnsiString why = FailureInFlight().Causa;
      bool boxShown = false;
      p::TThread::Synchronize([this, &why, &boxShown] {
        if (!FAbandonado.load()) boxShown = LlamadaAFallarEscritura(why);
      });
      // The box has no loop of its own, so the application may end while
      // it is open: this wait ends then too (raising), and on Abandonar.
      while (boxShown && !FCaja->cerrada.load() && !FAbandonado.load()) FCaja->cierre.Wait();
    }
  }
  // The browser is sent to the file only from here, after it was closed.
  HazFinalizar();
  FMostrado = std::chrono::steady_clock::now();
}

bool THiloBanner::LlamadaAFallarEscritura(const p::AnsiString& error) {
  if (!FAlFallarEscritura.Assigned()) {
    FCaja->cerrada.store(false);
    p::Application->Backend().ShowMessageBoxThen("Error de E/S", "Error", p::MB_OK,
                                                 [caja = FCaja](int) {
                                                   caja->cerrada.store(true);
                                                   caja->cierre.Notify();
                                                 });
    return true;
  }
  if (FHandlerDetached.load()) return false;
  // The host's failure is its own: it must not count as a failed fetch.
  try {
    FAlFallarEscritura(this, FFichero, error);
  } catch (const p::EApplicationShutdown&) {
    throw;
  } catch (const std::exception& failure) {
    p::ReportFailure(std::string("Exception in THiloBanner::AlFallarEscritura: ") + failure.what());
  } catch (...) {
    p::ReportFailure("Exception in THiloBanner::AlFallarEscritura: not a std::exception");
  }
  return false;
}

void THiloBanner::HTTPFAILURE(p::CmdType /*cmd*/) {}

void THiloBanner::HazFinalizar() {
  if (!FAlfinalizar.Assigned() || FHandlerDetached.load()) return;
  p::TThread::Synchronize([this] { LlamadaAFinalizar(); });
}

void THiloBanner::LlamadaAFinalizar() {
  // Set before the handler runs, so a stop or reload requested from inside
  // it already sees the page as reported.
  FFinalizado.store(true);
  // The detach also runs on the UI thread, so this test is the one that
  // keeps a report from reaching an owner that has gone.
  if (FHandlerDetached.load()) return;
  if (FAlfinalizar.Assigned()) FAlfinalizar(this);
}

void THiloBanner::Terminar() {
  FParado.store(true);
  if (FFinalizado.load()) Terminate();
}

void THiloBanner::VuelveACargar() {
  if (!FRecargar.load() && FFinalizado.load()) {
    FRecargar.store(true);
    FDespertar.Notify();
  }
}

void THiloBanner::DetachAlfinalizar() { FHandlerDetached.store(true); }

void THiloBanner::Abandonar() {
  FAbandonado.store(true);
  // A fetch in progress asks its Cancelled again now.
  Wake();
  // Key presses and clicks stop reaching the thread now, not when its body
  // ends. Off the UI thread this waits for a hook call in progress.
  p::Application->Watchers.Remove(p::TMessageEvent::Bind<&THiloBanner::AppMessage>(this));
  FCorte.Notify();
  FDespertar.Notify();
  FCaja->cierre.Notify();
}

void THiloBanner::AppMessage(p::MSG& msg, bool& /*handled*/) {
  // Every message the application takes passes here: the uncounted ones
  // cost one comparison each.
  if (msg.message != p::WM_KEYDOWN && msg.message != p::WM_LBUTTONDOWN) return;
  if (FRecargar.load() || FParado.load() || FAbandonado.load()) return;
  try {
    FRecargar.store(true);
    FDespertar.Notify();
    // Several threads may take the same click as their go-ahead: the
    // application's window gets it once.
    if (msg.message == p::WM_LBUTTONDOWN && p::Application->Watchers.ClaimForward()) {
      p::SendMessageA(p::Application->Handle(), p::WM_LBUTTONDOWN, msg.wParam, msg.lParam);
    }
  } catch (const p::EApplicationShutdown&) {
    throw;
  } catch (...) {
    // Whatever was thrown, the go-ahead stays given; the message goes on as
    // usual.
  }
}

}  // namespace vercano
