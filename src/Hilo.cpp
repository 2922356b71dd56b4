// The CGI banner thread: cycle, CGI request, local address, tag extraction,
// image download and hand-off.
#include "vercano/Hilo.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "BackOff.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/SysUtils.h"
#include "vercano/platform/WinSock.h"

namespace vercano {

using platform::AnsiString;
using platform::DWORD;

// ---------------------------------------------------------------- the flag

TWakeableFlag& TWakeableFlag::operator=(bool value) {
  value_.store(value);
  // Only a go-ahead needs to cut the wait short; the waiting side clears the
  // flag itself and would only wake itself up.
  if (value) wake_.Notify();
  return *this;
}

void TWakeableFlag::Wait() { wake_.Wait(); }

bool TWakeableFlag::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  return wake_.WaitUntil(deadline);
}

void TWakeableFlag::Wake() { wake_.Notify(); }

platform::DWORD TAjustesHilo::PausaTrasFallos(int fallos, double azar) const {
  return detail::PausaTrasFallos(PrimeraPausa, MaxPausa, Variacion, fallos, azar);
}

// ----------------------------------------------------------- extraction

namespace {

constexpr std::string_view kErrorText = "#ERROR";
constexpr std::string_view kLinkOpen = "<A HREF=\"";
constexpr std::string_view kLinkClose = "\">";
constexpr std::string_view kImageOpen = "<IMG SRC=\"";
constexpr std::string_view kQuote = "\"";
constexpr std::string_view kAltOpen = " ALT=\"";

// The code page's upper-casing as a table, and for each byte how many bytes
// upper-case to it: a marker byte that only itself upper-cases to can be
// looked for with memchr instead of byte by byte.
struct UpperTable {
  std::array<unsigned char, 256> upper{};
  std::array<unsigned char, 256> sources{};
  UpperTable() {
    for (int c = 0; c < 256; ++c) {
      upper[c] = platform::AnsiUpperChar(static_cast<unsigned char>(c));
      ++sources[upper[c]];
    }
  }
  bool Caseless(unsigned char c) const { return sources[c] == 1 && upper[c] == c; }
};

const UpperTable& Upper() {
  static const UpperTable table;
  return table;
}

bool MatchesAt(std::string_view text, std::size_t at, std::string_view marker,
               const UpperTable& table) {
  for (std::size_t i = 0; i < marker.size(); ++i) {
    if (table.upper[static_cast<unsigned char>(text[at + i])] !=
        static_cast<unsigned char>(marker[i])) {
      return false;
    }
  }
  return true;
}

std::size_t FindByteByByte(std::string_view text, std::string_view marker, std::size_t from,
                           std::size_t last, const UpperTable& table) {
  for (std::size_t at = from; at <= last; ++at) {
    if (MatchesAt(text, at, marker, table)) return at;
  }
  return std::string_view::npos;
}

// How common a byte is in HTML, for choosing which marker byte memchr
// looks for: the rarer, the fewer false stops. Bytes not listed count as
// rarest.
int Commonness(unsigned char c) {
  static constexpr std::string_view kMostCommonFirst = " \"<>/=";
  const std::size_t at = kMostCommonFirst.find(static_cast<char>(c));
  return at == std::string_view::npos ? 0 : static_cast<int>(kMostCommonFirst.size() - at);
}

// memchr runs to the next occurrence of the marker's rarest byte without
// case, and only there are the other bytes compared.
std::size_t FindByAnchor(std::string_view text, std::string_view marker, std::size_t from,
                         std::size_t last, const UpperTable& table) {
  const std::size_t length = marker.size();
  std::size_t anchor = length;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(marker[i]);
    if (!table.Caseless(c)) continue;
    if (anchor == length ||
        Commonness(c) < Commonness(static_cast<unsigned char>(marker[anchor]))) {
      anchor = i;
    }
  }
  if (anchor == length) return FindByteByByte(text, marker, from, last, table);

  const char anchorByte = marker[anchor];
  const char* const base = text.data();
  std::size_t scan = from + anchor;               // where the anchor byte may first stand
  const std::size_t scanEnd = last + anchor + 1;  // one past where it may last stand
  while (scan < scanEnd) {
    const void* hit = std::memchr(base + scan, anchorByte, scanEnd - scan);
    if (hit == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - base) - anchor;
    if (MatchesAt(text, at, marker, table)) return at;
    scan = at + anchor + 1;
  }
  return std::string_view::npos;
}

#if defined(__SSE2__)
// A test (b | orMask) == value that passes exactly the bytes upper-casing
// to one marker byte: the byte itself when it has no case, or both forms
// of an ASCII letter when only those two upper-case to it.
struct ByteTest {
  unsigned char orMask;
  unsigned char value;
};

std::optional<ByteTest> TestFor(unsigned char c, const UpperTable& table) {
  for (const unsigned char orMask : {0x00, 0x20}) {
    const auto value = static_cast<unsigned char>(c | orMask);
    bool exact = true;
    for (int b = 0; b < 256 && exact; ++b) {
      exact = (table.upper[b] == c) == ((b | orMask) == value);
    }
    if (exact) return ByteTest{orMask, value};
  }
  return std::nullopt;
}

// Sixteen positions at a time, a position passes when the marker's last
// three bytes could stand there; only those are compared in full. Nearly
// every byte of a page is ruled out without a branch. Empty when the
// marker's last three bytes have no such tests.
std::optional<std::size_t> FindFiltered(std::string_view text, std::string_view marker,
                                        std::size_t from, std::size_t last,
                                        const UpperTable& table) {
  constexpr std::size_t kWindow = 3;
  if (marker.size() < kWindow) return std::nullopt;
  const std::size_t offset = marker.size() - kWindow;  // the window's place in the marker
  std::array<ByteTest, kWindow> tests{};
  for (std::size_t i = 0; i < kWindow; ++i) {
    const auto test = TestFor(static_cast<unsigned char>(marker[offset + i]), table);
    if (!test) return std::nullopt;
    tests[i] = *test;
  }
  __m128i masks[kWindow];
  __m128i values[kWindow];
  for (std::size_t i = 0; i < kWindow; ++i) {
    masks[i] = _mm_set1_epi8(static_cast<char>(tests[i].orMask));
    values[i] = _mm_set1_epi8(static_cast<char>(tests[i].value));
  }

  const char* const base = text.data();
  std::size_t window = from + offset;               // first possible window start
  const std::size_t windowEnd = last + offset + 1;  // one past the last one
  // A block reads 16 + kWindow - 1 bytes from window on; they must exist.
  for (; window + 16 <= windowEnd; window += 16) {
    __m128i hits = _mm_set1_epi8(static_cast<char>(0xFF));
    for (std::size_t i = 0; i < kWindow; ++i) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + window + i));
      hits = _mm_and_si128(hits, _mm_cmpeq_epi8(_mm_or_si128(bytes, masks[i]), values[i]));
    }
    for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(hits)); bits != 0; bits &= bits - 1) {
      const std::size_t at = window + static_cast<std::size_t>(__builtin_ctz(bits)) - offset;
      if (MatchesAt(text, at, marker, table)) return at;
    }
  }
  if (window >= windowEnd) return std::string_view::npos;
  return FindByteByByte(text, marker, window - offset, last, table);
}
#endif

// Position of the first case-insensitive occurrence of marker (given in
// upper case) that begins at from or later, or npos. The reply is never
// copied or upper-cased whole: each way below rules out most positions
// cheaply and compares only the rest byte by byte through the table.
std::size_t FindMarker(std::string_view text, std::string_view marker, std::size_t from) {
  const UpperTable& table = Upper();
  if (from > text.size() || text.size() - from < marker.size()) return std::string_view::npos;
  const std::size_t last = text.size() - marker.size();  // last possible start
#if defined(__SSE2__)
  if (const auto found = FindFiltered(text, marker, from, last, table)) return *found;
#endif
  return FindByAnchor(text, marker, from, last, table);
}

AnsiString Extract(const AnsiString& reply, std::string_view open, std::string_view close) {
  const std::string_view text(reply);
  const std::size_t start = FindMarker(text, open, 0);
  if (start == std::string_view::npos) return AnsiString(kErrorText);
  const std::size_t value = start + open.size();
  // Looked for from the value's first byte on: the quote that ends the
  // opening marker never counts as a closing one.
  const std::size_t end = FindMarker(text, close, value);
  if (end == std::string_view::npos) return AnsiString(kErrorText);
  return AnsiString(text.substr(value, end - value));
}

}  // namespace

AnsiString THilo::SacarLink(const AnsiString& reply) {
  return Extract(reply, kLinkOpen, kLinkClose);
}

AnsiString THilo::SacarImagen(const AnsiString& reply) {
  return Extract(reply, kImageOpen, kQuote);
}

AnsiString THilo::SacarAlterna(const AnsiString& reply) { return Extract(reply, kAltOpen, kQuote); }

// ----------------------------------------------- address and local address

AnsiString THilo::DireccionCGI(const AnsiString& cgiTemplate, const AnsiString& ip) {
  static constexpr std::string_view kPlaceholder = "$remote_addr";
  const std::size_t at = cgiTemplate.find(kPlaceholder);
  if (at == AnsiString::npos) return cgiTemplate;
  AnsiString address;
  address.reserve(cgiTemplate.size() - kPlaceholder.size() + ip.size());
  address.append(cgiTemplate, 0, at);
  address.append(ip);
  address.append(cgiTemplate, at + kPlaceholder.size());
  return address;
}

namespace {

// Matches a successful start-up of the socket library with its clean-up on
// every way out.
class WinSockSession {
 public:
  WinSockSession() {
    platform::WSADATA data;
    started_ = platform::WSAStartup(0x0101, &data) == 0;
  }
  WinSockSession(const WinSockSession&) = delete;
  WinSockSession& operator=(const WinSockSession&) = delete;
  ~WinSockSession() {
    if (started_) platform::WSACleanup();
  }

 private:
  bool started_ = false;
};

}  // namespace

AnsiString THilo::LocalIP() {
  // Without a start-up the look-up below fails by itself, so the steps run
  // the same either way.
  WinSockSession session;
  AnsiString result;
  char name[64];
  if (platform::gethostname(name, sizeof name) != 0) return result;
  name[sizeof name - 1] = '\0';
  const platform::HOSTENT* host = platform::gethostbyname(name);
  if (host == nullptr || host->h_addr_list == nullptr) return result;
  // Every address in turn, so the last one in the resolver's order is kept.
  for (char** entry = host->h_addr_list; *entry != nullptr; ++entry) {
    platform::IN_ADDR address;
    std::memcpy(&address.s_addr, *entry, sizeof address.s_addr);
    const char* dotted = platform::inet_ntoa(address);
    result = dotted != nullptr ? dotted : "";
  }
  return result;
}

// ------------------------------------------------------------- hand-off text

namespace {

// Writes text cut to fit, then as much of tail as fits, then a zero byte:
// the text gives way first, then the tail, never the zero byte.
void CopyWithTail(std::span<char> buffer, std::string_view text, std::string_view tail) {
  if (buffer.empty()) return;
  const std::size_t room = buffer.size() - 1;
  const std::size_t tailLength = std::min(tail.size(), room);
  const std::size_t textLength = std::min(text.size(), room - tailLength);
  char* out = std::copy_n(text.data(), textLength, buffer.data());
  out = std::copy_n(tail.data(), tailLength, out);
  *out = '\0';
}

}  // namespace

void THilo::CopiarLink(std::span<char> buffer, const AnsiString& text) {
  CopyWithTail(buffer, text, {});
}

void THilo::CopiarAlterna(std::span<char> buffer, const AnsiString& text) {
  CopyWithTail(buffer, text, "\r\n");
}

// ------------------------------------------------------------------ the thread

// The failure reports of one thread on their way to the UI thread. The
// queued work holds this record, not the thread: it reaches the thread only
// after the record said it may, and the thread, as it ends, closes the
// record and waits for a call that is running, so the thread (the
// handler's sender) outlives every call.
struct THilo::TAvisos {
  std::mutex lock;
  std::condition_variable entregado;
  bool enCola = false;   // a call waits in the queue
  std::optional<std::chrono::steady_clock::time_point> encolado;  // when the last was queued
  int entregando = 0;    // calls running on the UI thread (a handler may pump)
  bool cerrado = false;  // the thread ends: no call any more
};

namespace {

// Closes a thread's failure reports on every way out and waits for a call
// that is running.
template <typename Record>
class ReportsClosing {
 public:
  explicit ReportsClosing(Record& record) : record_(record) {}
  ReportsClosing(const ReportsClosing&) = delete;
  ReportsClosing& operator=(const ReportsClosing&) = delete;
  ~ReportsClosing() {
    std::unique_lock guard(record_.lock);
    record_.cerrado = true;
    record_.entregado.wait(guard, [this] { return record_.entregando == 0; });
  }

 private:
  Record& record_;
};

// Thrown between the steps of a cycle once the host abandoned the thread.
struct Abandoned {};

}  // namespace

THilo::THilo(NoStart, platform::TPicture* picture, AnsiString cgi, AnsiString fichero,
             int intervalo, std::span<char> bufferLink, std::span<char> bufferAlterna,
             const TAjustesHilo& ajustes)
    : FCGI(std::move(cgi)),
      FFichero(std::move(fichero)),
      FIntervalo(intervalo),
      FAjustes(ajustes),
      FPicture(picture),
      FBufferLink(bufferLink),
      FBufferAlterna(bufferAlterna),
      FAvisos(std::make_shared<TAvisos>()) {
  // The hand-off would fail on it only after a whole cycle's requests.
  if (FPicture == nullptr) throw platform::Exception("THilo: the picture must not be null");
  FreeOnTerminate = true;
}

THilo::THilo(platform::TPicture* picture, AnsiString cgi, AnsiString fichero, int intervalo,
             std::span<char> bufferLink, std::span<char> bufferAlterna,
             const TAjustesHilo& ajustes)
    : THilo(NoStart{}, picture, std::move(cgi), std::move(fichero), intervalo, bufferLink,
            bufferAlterna, ajustes) {
  // Last: the body must find every field set.
  Resume();
}

platform::TThreadRef<THilo> THilo::Crear(platform::TPicture* picture, AnsiString cgi,
                                         AnsiString fichero, int intervalo,
                                         std::span<char> bufferLink, std::span<char> bufferAlterna,
                                         platform::TNotifyEvent alTerminar,
                                         const TAjustesHilo& ajustes,
                                         TLlegadaEvent alRecibirBanner,
                                         TFalloPasoEvent alFallarPaso) {
  // Owned here only until the thread runs; from then on it frees itself.
  std::unique_ptr<THilo> hilo(new THilo(NoStart{}, picture, std::move(cgi), std::move(fichero),
                                        intervalo, bufferLink, bufferAlterna, ajustes));
  hilo->OnTerminate = alTerminar;
  hilo->FAlRecibirBanner = alRecibirBanner;
  hilo->FAlFallarPaso = alFallarPaso;
  platform::TThreadRef<THilo> ref = hilo->Ref<THilo>();
  hilo->Resume();
  hilo.release();
  return ref;
}

void THilo::Execute() {
  // No stop: only an error (or the application's shutdown, raised out of
  // the waits) or the host's Abandonar leaves this loop. Its reason is kept
  // for the host, and the thread ends quietly.
  try {
    for (;;) {
      try {
        Ciclo();
      } catch (...) {
        if (Reintento()) continue;
        throw;
      }
      // The picture's previous image came back from the hand-off; it is
      // freed here, not on the UI thread.
      FImagenDecodificada = platform::TPictureData();
      Pausa(static_cast<DWORD>(std::max(0, FIntervalo)));
      SiAbandonado();
      Repetir = false;
      FEnEspera.store(true);
      RepetirBucle();
      FEnEspera.store(false);
      SiAbandonado();
    }
  } catch (...) {
    AnotarFin(FPaso);
  }
}

void THilo::Ciclo() {
  FPrimerFallo.reset();
  FPaso = TTipoFin::CGI;
  AbrirInternet();
  BuscarCGI();
  SiAbandonado();
  FPaso = TTipoFin::Descarga;  // BajarFichero says when the file is at stake
  BajarFichero();
  SiAbandonado();
  FPaso = TTipoFin::Imagen;
  try {
    DecodificarImagen();
  } catch (const std::exception& error) {
    AnotarFallo(TTipoFin::Imagen, error.what());
    throw;
  }
  SiAbandonado();
  Synchronize([this] { AlmacenarImagen(); });
  FEntregado = std::chrono::steady_clock::now();
  FReintentos = 0;  // the back-off starts again after a banner
  if (!FPrimerFallo) FCiclosFallidos = 0;
}

bool THilo::Reintento() {
  if (!FAjustes.Reintentar || FAbandonado.load()) return false;
  // What the host's setup decides still ends the thread: the image file,
  // and the image's bound, raised as a failed write.
  if (FPaso == TTipoFin::Fichero) return false;
  // A failure the cycle has not noted yet (an image cut short, say) is
  // reported like the others; AnotarFallo keeps only a cycle's first.
  try {
    throw;
  } catch (const platform::EApplicationShutdown&) {
    return false;
  } catch (const platform::EInOutError& error) {
    if (FPaso == TTipoFin::Descarga) return false;
    AnotarFallo(FPaso, error.what());
  } catch (const std::exception& error) {
    AnotarFallo(FPaso, error.what());
  } catch (...) {
    AnotarFallo(FPaso, "not a std::exception");
  }
  ++FReintentos;
  std::uniform_real_distribution<double> variation(-1.0, 1.0);
  Pausa(FAjustes.PausaTrasFallos(FReintentos, variation(FAzar)));
  return !FAbandonado.load();
}

void THilo::Pausa(DWORD ms) {
  // Ends at its deadline or on Abandonar's notify, which follows the
  // flag; the shutdown raises out of it.
  if (ms != 0 && !FAbandonado.load()) FCorte.WaitFor(ms);
}

void THilo::SiAbandonado() const {
  if (FAbandonado.load()) throw Abandoned{};
}

void THilo::Abandonar() {
  FAbandonado.store(true);
  FCancel.Cancel();
  FCorte.Notify();
  Repetir.Wake();
}

void THilo::AnotarFallo(TTipoFin paso, AnsiString causa, int estado) {
  // The later failures of a cycle follow from its first (no reply, hence
  // no image address, hence no file): only the first is reported.
  if (FPrimerFallo) return;
  ++FCiclosFallidos;
  // An address in the cause shows no password.
  FPrimerFallo = TFalloPaso{paso, platform::HidePasswords(causa), estado, FCiclosFallidos};
  HazAlFallarPaso(*FPrimerFallo);
}

void THilo::HazAlFallarPaso(const TFalloPaso& fallo) {
  if (!FAlFallarPaso.Assigned() || FAbandonado.load()) return;
  const auto now = std::chrono::steady_clock::now();
  const auto spacing = std::chrono::milliseconds(std::max(FAjustes.PrimeraPausa, 100));
  {
    const std::lock_guard guard(FAvisos->lock);
    if (FAvisos->enCola || (FAvisos->encolado && now - *FAvisos->encolado < spacing)) return;
    FAvisos->enCola = true;
    FAvisos->encolado = now;
  }
  // Queued, not synchronized: a dead server must not hold the worker up on
  // a busy UI thread. The work carries the shared record (see TAvisos).
  if (!platform::Application->Queue(
          [avisos = FAvisos, hilo = this, fallo] { EntregarFallo(avisos, hilo, fallo); })) {
    const std::lock_guard guard(FAvisos->lock);
    FAvisos->enCola = false;
  }
}

void THilo::EntregarFallo(const std::shared_ptr<TAvisos>& avisos, THilo* hilo,
                          const TFalloPaso& fallo) {
  {
    const std::lock_guard guard(avisos->lock);
    avisos->enCola = false;
    if (avisos->cerrado) return;  // the thread may be gone: hilo is not touched
    ++avisos->entregando;
  }
  // From here to the end of the call the thread waits before it ends.
  struct Done {
    TAvisos& avisos;
    ~Done() {
      {
        const std::lock_guard guard(avisos.lock);
        --avisos.entregando;
      }
      avisos.entregado.notify_all();
    }
  } done{*avisos};
  // Abandonar runs on the UI thread too: this test keeps a report from a
  // host that has gone.
  if (hilo->FAbandonado.load()) return;
  if (hilo->FAlFallarPaso.Assigned()) hilo->FAlFallarPaso(hilo, fallo);
}

void THilo::DoTerminate() {
  const ReportsClosing<TAvisos> closing(*FAvisos);
  bool reportQueued = false;
  {
    const std::lock_guard guard(FAvisos->lock);
    reportQueued = FAvisos->enCola;
  }
  if (FAbandonado.load() || platform::Application->ShuttingDown()) return;
  if (!OnTerminate.Assigned() && !reportQueued) return;
  // The queue runs in order: a failure report queued before this call
  // reaches the host before the end does.
  try {
    Synchronize([this] {
      if (!FAbandonado.load() && OnTerminate.Assigned()) OnTerminate(this);
    });
  } catch (const platform::EApplicationShutdown&) {
    // The application ended while the report waited: skip it.
  }
}

namespace {

// "Permission denied" -> "permission denied", as the rest of a message.
AnsiString LowerFirst(AnsiString text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

void THilo::AnotarFin(TTipoFin paso) {
  // The file's own errors name the file; the others name their step.
  const auto labelled = [](TTipoFin tipo, const char* what) {
    static constexpr const char* kLabels[] = {"", "CGI: ", "download: ", "image file: ",
                                              "picture: ", "shutdown: "};
    return kLabels[static_cast<int>(tipo)] + AnsiString(what);
  };
  // An abandoned thread reports nothing; what its cut steps raised is no end.
  if (FAbandonado.load()) return;
  TMotivoFin motivo;
  try {
    throw;
  } catch (const platform::EApplicationShutdown& shutdown) {
    motivo = {TTipoFin::Cierre, labelled(TTipoFin::Cierre, shutdown.what())};
  } catch (const platform::EInOutError& error) {
    if (paso == TTipoFin::Fichero && error.ErrorCode != 0) {
      motivo = {paso, "image file " + FFichero + ": " + LowerFirst(std::strerror(error.ErrorCode))};
    } else {
      motivo = {paso, paso == TTipoFin::Fichero ? AnsiString(error.what()) : labelled(paso, error.what())};
    }
  } catch (const std::exception& error) {
    motivo = {paso, labelled(paso, error.what())};
  } catch (...) {
    motivo = {paso, labelled(paso, "not a std::exception")};
  }
  // The picture had nothing to load because the CGI or the image address
  // failed in this cycle: that failure is the cause.
  if (paso == TTipoFin::Imagen && FPrimerFallo && FPrimerFallo->Paso != TTipoFin::Imagen) {
    motivo = {FPrimerFallo->Paso,
              labelled(FPrimerFallo->Paso, FPrimerFallo->Causa.c_str()) + "; " + motivo.Mensaje};
  }
  // An address in the reason shows no password.
  motivo.Mensaje = platform::HidePasswords(motivo.Mensaje);
  const std::lock_guard guard(FFinLock);
  FMotivoFin = std::move(motivo);
}

TMotivoFin THilo::MotivoFin() const {
  const std::lock_guard guard(FFinLock);
  return FMotivoFin;
}

void THilo::AbrirInternet() {
  // The previous cycle's session is released as this one replaces it. A
  // null session is kept: every request on it fails, which the steps expect.
  FInternet.reset(platform::InternetOpenA("Quelvaro", platform::INTERNET_OPEN_TYPE_PRECONFIG,
                                          nullptr, nullptr, 0));
  platform::InternetSetOptionA(FInternet.get(), platform::INTERNET_OPTION_TRANSFER_LIMITS,
                               &FAjustes.Transferencia, sizeof FAjustes.Transferencia);
  // Abandonar cuts a request in progress on it.
  platform::InternetSetOptionA(FInternet.get(), platform::INTERNET_OPTION_CANCEL, &FCancel,
                               sizeof FCancel);
}

namespace {

constexpr DWORD kPieceSize = 1024;

// Whose address it is: the host's own (the CGI template) sends the
// credentials it carries to its server; one a server's reply gave (the
// image address) sends none.
enum class AddressFrom { Host, Reply };

platform::TInternetHandle OpenAddress(const platform::TInternetHandle& session,
                                      const AnsiString& address, AddressFrom from) {
  DWORD flags = platform::INTERNET_FLAG_RELOAD;
  if (from == AddressFrom::Reply) flags |= platform::INTERNET_FLAG_NO_AUTH;
  return platform::TInternetHandle(
      platform::InternetOpenUrlA(session.get(), address.c_str(), nullptr, 0, flags, 0));
}

// What a body's reading handed over.
struct BodyRead {
  std::size_t bytes = 0;
  // A read failed before the body's end (the connection broke, fewer bytes
  // came than declared, a chunked body did not end, a time bound ran out).
  bool broken = false;
};

// Hands every piece of the body to sink, in order, until the body ends, a
// read fails (which ends it too) or maxBytes have been handed.
template <typename Sink>
BodyRead ReadPieces(const platform::TInternetHandle& request, std::size_t maxBytes,
                    Sink&& sink) {
  char piece[kPieceSize];
  BodyRead result;
  while (result.bytes < maxBytes) {
    const auto wanted =
        static_cast<DWORD>(std::min<std::size_t>(kPieceSize, maxBytes - result.bytes));
    DWORD read = 0;
    if (!platform::InternetReadFile(request.get(), piece, wanted, &read)) {
      result.broken = true;
      break;
    }
    if (read == 0) break;
    read = std::min(read, wanted);
    sink(std::string_view(piece, read));
    result.bytes += read;
  }
  return result;
}

// The reply's HTTP status when it is 400 or more, else 0.
int FailedStatus(const platform::TInternetHandle& request) {
  DWORD status = 0;
  DWORD length = sizeof status;
  if (!platform::HttpQueryInfoA(request.get(),
                                platform::HTTP_QUERY_STATUS_CODE | platform::HTTP_QUERY_FLAG_NUMBER,
                                &status, &length, nullptr)) {
    return 0;
  }
  return status >= 400 ? static_cast<int>(status) : 0;
}

AnsiString StatusText(int status) { return "HTTP status " + std::to_string(status); }

// Whether the body has a byte more to give.
bool MoreToRead(const platform::TInternetHandle& request) {
  char probe;
  DWORD read = 0;
  return platform::InternetReadFile(request.get(), &probe, 1, &read) && read == 1;
}

}  // namespace

void THilo::BuscarCGI() {
  const AnsiString address = DireccionCGI(FCGI, LocalIP());
  const platform::TInternetHandle request = OpenAddress(FInternet, address, AddressFrom::Host);
  FCGIAbierto = static_cast<bool>(request);
  // Nothing to read: the fields keep the last reply's values.
  if (!request) {
    AnotarFallo(TTipoFin::CGI, address + ": " + platform::InternetLastFailure());
    return;
  }
  // The reply is still read: its fields are taken as they stand.
  if (const int status = FailedStatus(request); status != 0) {
    AnotarFallo(TTipoFin::CGI, address + ": " + StatusText(status), status);
  }
  AnsiString reply;
  // A longer reply is cut: the fields are taken from what was read.
  ReadPieces(request, FAjustes.MaxRespuesta,
             [&reply](std::string_view piece) { reply.append(piece); });
  FLink = SacarLink(reply);
  FImagen = SacarImagen(reply);
  FAlterna = SacarAlterna(reply);
}

namespace {

// Descriptors or memory running out is the machine's state at that moment,
// not a fault of the host's file.
bool OutOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Opens the image file for this cycle's download; out of descriptors or
// memory, the cycle fails as a network failure would (paso becomes the
// CGI step), not as a bad file.
void OpenImageFile(platform::TTextFile& file, TTipoFin& paso) {
  try {
    // Written over the old bytes and cut at the end: an emptied file would
    // cost a flush to disk at its close.
    file.RewriteInPlace();
  } catch (const platform::EInOutError& error) {
    if (OutOfResources(error.ErrorCode)) paso = TTipoFin::CGI;
    throw;
  }
}

}  // namespace

void THilo::BajarFichero() {
  FDescargada = false;
  const platform::TInternetHandle request = OpenAddress(FInternet, FImagen, AddressFrom::Reply);
  // Cannot be opened: the file of an earlier cycle stays as it is.
  if (!request) {
    AnotarFallo(TTipoFin::Descarga, FImagen.empty()
                                        ? AnsiString("no image address: the CGI has not answered")
                                        : FImagen + ": " + platform::InternetLastFailure());
    return;
  }
  // The body is still stored: the picture says whether it is an image.
  if (const int status = FailedStatus(request); status != 0) {
    AnotarFallo(TTipoFin::Descarga, FImagen + ": " + StatusText(status), status);
  }
  Descargado = true;
  FPaso = TTipoFin::Fichero;
  platform::TTextFile file;
  file.Assign(FFichero);
  OpenImageFile(file, FPaso);
  const BodyRead written = ReadPieces(request, FAjustes.MaxImagen,
                                     [&file](std::string_view piece) { file.Write(piece); });
  if (written.bytes == FAjustes.MaxImagen && MoreToRead(request)) {
    FPaso = TTipoFin::Descarga;
    // Fails as a write would; what was written stays on disk.
    throw platform::EInOutError("image file " + FFichero + ": larger than " +
                                    std::to_string(FAjustes.MaxImagen) + " bytes",
                                EFBIG);
  }
  // Closed before the hand-off, so the picture never reads a file still
  // being written. On an error the file object closes it and the request
  // handle is released all the same.
  file.Close();
  if (written.broken) {
    // The file keeps what came, but half an image is no banner.
    FPaso = TTipoFin::Imagen;
    throw platform::EInvalidGraphic("image cut short: the download into " + FFichero +
                                    " broke off after " + std::to_string(written.bytes) +
                                    " bytes");
  }
  FDescargada = true;
}

void THilo::DecodificarImagen() {
  // The slow and risky part of loading the picture, on this thread: an
  // image that cannot be decoded ends the thread here, before the hand-off,
  // so the host's picture and buffers keep the last hand-off's content.
  FImagenDecodificada = platform::TPictureData::FromFile(FFichero, FAjustes.Decodificacion);
}

void THilo::AlmacenarImagen() {
  // Abandonar runs on the UI thread too: once it has returned, the host's
  // picture and buffers may be gone.
  if (FAbandonado.load()) return;
  // Only moves: the UI thread never decodes the downloaded bytes.
  FPicture->Swap(FImagenDecodificada);
  CopiarLink(FBufferLink, FLink);
  CopiarAlterna(FBufferAlterna, FAlterna);
  ++FEntregas;
  // Last, so the host finds picture and buffers filled. The host's failure
  // is its own: it must not end the thread through Synchronize.
  try {
    HazAlRecibirBanner(TLlegada{FDescargada, FCGIAbierto, FEntregas});
  } catch (const platform::EApplicationShutdown&) {
    throw;
  } catch (const std::exception& error) {
    platform::ReportFailure(std::string("Exception in THilo::AlRecibirBanner: ") + error.what());
  } catch (...) {
    platform::ReportFailure("Exception in THilo::AlRecibirBanner: not a std::exception");
  }
}

void THilo::HazAlRecibirBanner(const TLlegada& llegada) {
  if (FAlRecibirBanner.Assigned()) FAlRecibirBanner(this, llegada);
}

void THilo::RepetirBucle() {
  // Sleeps until the go-ahead (or the refresh, while the picture is shown)
  // wakes it, without a poll. A wake left over from a go-ahead given
  // before the flag was cleared is absorbed by the re-test.
  const auto refresco = FEntregado + std::chrono::milliseconds(std::max(0, FAjustes.Refresco));
  while (!Repetir && !FAbandonado.load()) {
    if (FAjustes.Refresco <= 0 || !FVisible.load()) {
      Repetir.Wait();  // SetVisible wakes it too
      continue;
    }
    if (std::chrono::steady_clock::now() >= refresco) return;
    Repetir.WaitUntil(refresco);
  }
}

void THilo::SetVisible(bool visible) {
  if (FVisible.exchange(visible) != visible) Repetir.Wake();
}

}  // namespace vercano
