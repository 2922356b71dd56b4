// The banner page thread: its cycle, the page file and the activity hook.
#include "vercano/HiloBanner.h"

#include <exception>

#include "vercano/platform/SysUtils.h"

namespace vercano {

namespace p = platform;

namespace {

// Takes the thread's own hook out of the application as the body ends, on
// every path. A hook that a later thread installed meanwhile stays.
class OwnHookRemoval {
 public:
  explicit OwnHookRemoval(const p::TMessageEvent& own) : own_(own) {}
  OwnHookRemoval(const OwnHookRemoval&) = delete;
  OwnHookRemoval& operator=(const OwnHookRemoval&) = delete;
  ~OwnHookRemoval() { p::Application->OnMessage.ClearIfOwn(own_); }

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

THiloBanner::THiloBanner(const p::AnsiString& direccion, int intervalo,
                         const p::AnsiString& fichero)
    : FFichero(fichero), FDireccion(direccion), FIntervalo(intervalo) {
  FreeOnTerminate = true;
  FParado.store(false);
}

void THiloBanner::Execute() {
  const p::TMessageEvent ownHook = p::TMessageEvent::Bind<&THiloBanner::AppMessage>(this);
  p::Application->OnMessage = ownHook;
  const OwnHookRemoval hookRemoval(ownHook);

  // The platform's sleep takes an unsigned count: a negative pause would
  // mean weeks, so it counts as none.
  const p::DWORD pause = FIntervalo < 0 ? 0 : static_cast<p::DWORD>(FIntervalo);
  do {
    FFinalizado.store(false);
    BajarseLink();
    if (FParado.load()) Terminate();
    // Only the application's shutdown cuts the pause short.
    p::Sleep(pause);
    FRecargar.store(false);
    // Sleeps until a go-ahead wakes it, without a poll. A wake left over
    // from the pause is absorbed by the re-test of the flag.
    while (!FRecargar.load()) FDespertar.Wait();
  } while (!Terminated());
}

void THiloBanner::BajarseLink() {
  if (FParado.load()) return;
  FHTTP = std::make_unique<p::TNMHTTP>(p::Application);
  const FetchClientRelease release(FHTTP);
  FHTTP->OnSuccess = p::THTTPEvent::Bind<&THiloBanner::HTTPSuccess>(this);
  FBajado = false;
  while (!FBajado) {
    // Any failure of the framework or the standard library counts as a
    // failed attempt and is repeated at once. The application's shutdown
    // is no failure: it passes and ends the thread.
    try {
      FHTTP->Get(FDireccion);
      FBajado = true;
    } catch (const std::exception&) {
      FBajado = false;
    }
  }
}

void THiloBanner::HTTPSuccess(p::CmdType /*cmd*/) {
  if (FParado.load()) return;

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
  } catch (const std::exception&) {
    p::TThread::Synchronize(
        [] { p::Application->MessageBox("Error de E/S", "Error", p::MB_OK); });
  }
  // The browser is sent to the file only from here, after it was closed.
  HazFinalizar();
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

void THiloBanner::AppMessage(p::MSG& msg, bool& /*handled*/) {
  // Every message the application takes passes here: the uncounted ones
  // cost one comparison each.
  if (msg.message != p::WM_KEYDOWN && msg.message != p::WM_LBUTTONDOWN) return;
  if (FRecargar.load() || FParado.load()) return;
  try {
    FRecargar.store(true);
    FDespertar.Notify();
    if (msg.message == p::WM_LBUTTONDOWN) {
      p::SendMessageA(p::Application->Handle(), p::WM_LBUTTONDOWN, msg.wParam, msg.lParam);
    }
  } catch (const std::exception&) {
    // The go-ahead stays given; the message goes on as usual.
  }
}

}  // namespace vercano
