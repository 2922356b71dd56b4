#include "host.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <span>

#include "vercano/platform/Windows.h"

namespace vercano::demo {
namespace {

namespace p = platform;
using Clock = std::chrono::steady_clock;

// Between two key presses while a rotation waits for its next banner.
constexpr p::WPARAM kSpaceKey = 0x20;

std::string BufferText(std::span<const char> buffer) {
  const auto end = std::find(buffer.begin(), buffer.end(), '\0');
  return std::string(buffer.begin(), end);
}

std::string Position(p::LPARAM lParam) {
  const auto bits = static_cast<std::uint32_t>(lParam);
  return std::to_string(bits & 0xFFFF) + "," + std::to_string(bits >> 16);
}

// A mouse position as the user counts cells: from 1.
std::string Cell(p::LPARAM lParam) {
  const auto bits = static_cast<std::uint32_t>(lParam);
  return "column " + std::to_string((bits & 0xFFFF) + 1) + ", row " + std::to_string((bits >> 16) + 1);
}

// A virtual-key code as the key's name.
std::string KeyName(p::WPARAM key) {
  if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z')) return std::string(1, static_cast<char>(key));
  if (key >= 0x70 && key <= 0x7B) return "F" + std::to_string(key - 0x6F);
  switch (key) {
    case 0x08: return "Backspace";
    case 0x09: return "Tab";
    case 0x0D: return "Enter";
    case 0x1B: return "Escape";
    case 0x20: return "Space";
    case 0x21: return "Page Up";
    case 0x22: return "Page Down";
    case 0x23: return "End";
    case 0x24: return "Home";
    case 0x25: return "Left";
    case 0x26: return "Up";
    case 0x27: return "Right";
    case 0x28: return "Down";
    case 0x2D: return "Insert";
    case 0x2E: return "Delete";
    default: return "a key";
  }
}

std::string Hex(p::WPARAM value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%02llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

DemoHost::DemoHost(HostSettings settings, TerminalSession* terminal, std::ostream& out)
    : settings_(std::move(settings)), terminal_(terminal), out_(out), started_(Clock::now()), web_(nullptr) {
  model_.source = settings_.source;
  model_.intervalMs = settings_.interval;
  model_.verbose = settings_.verbose;
}

void DemoHost::Start() {
  started_ = Clock::now();
  p::Application->SetWindowProcedure([this](const p::MSG& msg) { return WindowProcedure(msg); });
  if (terminal_ != nullptr) {
    // A message box would print over the screen; show it on the status line.
    p::Application->SetMessageBoxPresenter([this](const p::AnsiString& text, const p::AnsiString& caption, p::UINT) {
      ShowMessage(settings_.verbose ? "box \"" + caption + "\": " + text : caption + ": " + text);
      return p::IDOK;
    });
  }

  const std::filesystem::path pageFile = settings_.directory / "banner.html";
  const std::filesystem::path imageFile = settings_.directory / "banner-image";
  model_.pageFile = pageFile.string();
  model_.imageFile = imageFile.string();

  web_.SetDireccion(settings_.page);
  web_.SetIntervalo(settings_.interval);
  web_.SetAlNotificarCarga(p::TNotifyEvent::Bind<&DemoHost::PaginaCargada>(this));
  web_.SetAlFallarCarga(TFalloEvent::Bind<&DemoHost::PaginaFallida>(this));
  web_.CargarImagen(pageFile.string());

  hilo_ = THilo::Crear(&picture_, settings_.cgi, imageFile.string(), settings_.interval, std::span(link_),
                       std::span(alterna_), p::TNotifyEvent::Bind<&DemoHost::HiloTerminado>(this),
                       CgiSettings(), TLlegadaEvent::Bind<&DemoHost::BannerRecibido>(this),
                       TFalloPasoEvent::Bind<&DemoHost::PasoFallido>(this));
  Redraw(true);
}

void DemoHost::PaginaCargada(p::TObject* /*sender*/) {
  lastPageFailure_.clear();
  const auto now = Clock::now();
  web_rotation_.Arrived(now, std::chrono::milliseconds(settings_.interval));
  model_.loads = web_rotation_.seen;
  model_.page = web_.Document();
  model_.pageFile = web_.LocationURL();
  if (!web_.DocumentError().empty()) model_.message = "page: " + web_.DocumentError();

  if (settings_.cycles && web_rotation_.seen <= *settings_.cycles && !finished_) {
    out_ << WebBannerLine(web_rotation_.seen, *settings_.cycles, web_.Document(), web_.LocationURL()) << std::endl;
  }
  Redraw(false);
}

void DemoHost::PaginaFallida(p::TObject* /*sender*/, const TFalloCarga& fallo) {
  lastPageFailure_ = PageAttemptFailure(fallo.Intentos, fallo.Causa);
  ShowMessage("banner page: " + lastPageFailure_);
}

void DemoHost::PasoFallido(p::TObject* /*sender*/, const TFalloPaso& fallo) {
  lastCgiFailure_ = PageAttemptFailure(fallo.Intentos, fallo.Causa);
  ShowMessage("banner CGI: " + lastCgiFailure_);
}

void DemoHost::HiloTerminado(p::TObject* sender) {
  model_.cgiEnded = true;
  // Read here, on the UI thread, while the ending thread still exists.
  const TMotivoFin motivo = static_cast<THilo*>(sender)->MotivoFin();
  const std::string why = CgiThreadEnded(cgi_rotation_.seen, motivo.Mensaje);
  if (settings_.cycles) {
    Fail(why);
    return;
  }
  ShowMessage(why);
}

void DemoHost::BannerRecibido(p::TObject* sender, const TLlegada& llegada) {
  lastCgiFailure_.clear();
  // The buffers are read now, while they hold this banner; the rest waits
  // until the hand-off has returned, so that the thread's pause has begun
  // when the banner counts as arrived (and drawing does not hold it up).
  std::string alternate = BufferText(alterna_);
  while (!alternate.empty() && (alternate.back() == '\n' || alternate.back() == '\r')) alternate.pop_back();
  model_.link = BufferText(link_);
  model_.alternate = alternate;
  model_.downloaded = static_cast<THilo*>(sender)->Descargado.load();
  if (!llegada.CGIAbierto) model_.message = "banner CGI could not be reached: the last banner again";
  p::Application->Queue([this] { ShowHandoff(); });
}

void DemoHost::ShowHandoff() {
  cgi_rotation_.Arrived(Clock::now(), std::chrono::milliseconds(settings_.interval));
  model_.handoffs = cgi_rotation_.seen;
  model_.pictureWidth = picture_.Width();
  model_.pictureHeight = picture_.Height();
  artColumns_ = 0;  // a new picture

  if (settings_.cycles && cgi_rotation_.seen <= *settings_.cycles && !finished_) {
    out_ << "cgi " << cgi_rotation_.seen << "/" << *settings_.cycles
         << " link=" << Printable(model_.link) << " alt=\"" << Printable(model_.alternate)
         << "\" picture=" << picture_.Width() << "x" << picture_.Height()
         << " file=" << Printable(model_.imageFile) << std::endl;
  }
  Redraw(false);
}

void DemoHost::Tick() {
  const auto now = Clock::now();
  if (settings_.lastRequest) model_.lastRequest = settings_.lastRequest();
  if (settings_.cycles) Rotate(now);
  Redraw(false);
}

bool DemoHost::CgiThreadWaits() const {
  const auto hilo = hilo_.Lock();
  return hilo && hilo->EnEspera();
}

void DemoHost::Rotate(Clock::time_point now) {
  if (finished_) return;
  const RotationStep step =
      StepRotations(web_rotation_, cgi_rotation_,
                    {*settings_.cycles, started_, std::chrono::milliseconds(settings_.interval),
                     settings_.patience},
                    now);
  if (step.done) {
    Finish();
    return;
  }
  if (step.failure) {
    Fail(RotationFailure(step, lastPageFailure_, lastCgiFailure_));
    return;
  }
  // A key press to the application, as a user's would be: the banner
  // page thread's hook takes it as its go-ahead, and this host's window
  // procedure sets the CGI thread's Repetir. Presses during a pause are
  // lost by design, hence the repeats until the banner arrives.
  if (step.poke) p::PostMessageA(p::Application->Handle(), p::WM_KEYDOWN, kSpaceKey, 1);
}

void DemoHost::Finish() {
  finished_ = true;
  out_ << "done: " << *settings_.cycles << " web banner(s) and " << *settings_.cycles << " CGI banner(s)"
       << std::endl;
  p::Application->Terminate();
}

void DemoHost::Fail(const std::string& why) {
  if (finished_) return;
  finished_ = true;
  exitCode_ = 1;
  std::cerr << "vercano-demo: " << why << std::endl;
  p::Application->Terminate();
}

p::LRESULT DemoHost::WindowProcedure(const p::MSG& msg) {
  switch (msg.message) {
    case p::WM_KEYDOWN:
    case p::WM_LBUTTONDOWN:
      // The same input that the banner page thread's hook counts.
      if (auto hilo = hilo_.Lock()) hilo->Repetir = true;
      break;
    default:
      break;
  }
  const std::string input = DescribeInput(msg);
  if (input.empty()) return 0;
  model_.lastInput = input;
  Redraw(false);
  return 0;
}

std::string DemoHost::DescribeInput(const p::MSG& msg) {
  const bool verbose = settings_.verbose;
  switch (msg.message) {
    case p::WM_KEYDOWN:
      return verbose ? "WM_KEYDOWN key " + Hex(msg.wParam) : "you pressed " + KeyName(msg.wParam);
    case p::WM_SYSKEYDOWN:
      return verbose ? "WM_SYSKEYDOWN key " + Hex(msg.wParam) + " (Alt held: not counted)"
                     : "you pressed a key with Alt held (keys with Alt do not bring a banner)";
    case p::WM_LBUTTONDOWN: {
      ++clicksReceived_;
      if (!verbose) return "you clicked at " + Cell(msg.lParam);
      const int posted = clicksPosted_.load();
      return "WM_LBUTTONDOWN at " + Position(msg.lParam) + "; clicks posted " + std::to_string(posted) +
             ", reached the window " + std::to_string(clicksReceived_) + " (" +
             std::to_string(std::max(0, clicksReceived_ - posted)) + " forwarded by the banner hook)";
    }
    case p::WM_RBUTTONDOWN:
      return verbose ? "WM_RBUTTONDOWN at " + Position(msg.lParam) + " (not counted)"
                     : "right click at " + Cell(msg.lParam) + " (only a left click brings a banner)";
    case p::WM_MBUTTONDOWN:
      return verbose ? "WM_MBUTTONDOWN at " + Position(msg.lParam) + " (not counted)"
                     : "middle click at " + Cell(msg.lParam) + " (only a left click brings a banner)";
    case p::WM_MOUSEWHEEL:
      return verbose ? "WM_MOUSEWHEEL (not counted)" : "mouse wheel (only a left click brings a banner)";
    default:
      return {};
  }
}

void DemoHost::ShowMessage(const std::string& message) {
  model_.message = message;
  Redraw(false);
}

void DemoHost::FitPicture(TerminalSize size) {
  // Terminal art has a fixed width: made again for a new picture and
  // after a resize.
  if (artColumns_ == size.columns) return;
  model_.art = PictureArt(picture_, size.columns - 4, 8, DetectColourDepth(), LocaleIsUtf8());
  artColumns_ = size.columns;
}

void DemoHost::Redraw(bool force) {
  if (terminal_ == nullptr || !terminal_->Active()) return;
  // Asked of the threads for every frame, not worked out from the pause:
  // on a busy machine a thread ends its pause late, and a press before
  // then is absorbed; nor kept from an earlier frame, which would still
  // invite a press while the banner that just came starts its pause.
  model_.webReady = web_rotation_.seen > 0 && web_.EnEspera();
  model_.cgiReady = cgi_rotation_.seen > 0 && CgiThreadWaits();
  const TerminalSize size = QueryTerminalSize(STDOUT_FILENO);
  FitPicture(size);
  std::string frame = ComposeScreen(model_, size);
  if (!force && frame == lastFrame_) return;
  terminal_->Write(frame);
  lastFrame_ = std::move(frame);
}

}  // namespace vercano::demo
