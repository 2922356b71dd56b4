// How both banner threads come through faults of the network and of the
// disk. For each fault: the thread's state afterwards, what the host saw
// (loads reported, the page shown, message boxes; the picture and the two
// buffers), and that nothing the host already had was lost. In most cases
// a first cycle runs cleanly, so that the host holds something, and the
// fault hits the second; each case runs in a child process of its own (a
// banner thread that retries without end only goes with its process).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


#include "reliability_support.h"
#include "support/LocalAddress.h"
#include "support/DecoderWatch.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/HiloBanner.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"
#include "vercano/platform/Http.h"
#include "vercano/platform/WinSock.h"
#include "vercano/webbanner.h"

namespace vercano {
namespace {

namespace p = platform;
namespace ts = testsupport;
using namespace std::chrono_literals;
using reliability::ChildChecks;
using reliability::ChildOutcome;
using reliability::ReadWhole;

enum class Fault {
  ServerDown,          // nothing ever listened at the address
  Refused,             // the server that answered the first cycle is gone
  ResetMidBody,        // the connection is reset part-way through the body
  SlowBeyondTimeOut,   // the server never answers the request
  Status404,
  Status500,
  EmptyBody,
  BodyAtTheCap,        // exactly as many bytes as the thread takes
  HundredMegabyteBody, // far more than the thread takes
  MarkersPastTheCap,   // a CGI reply whose banner lies beyond what is read
  Trickle,             // the body comes at 2 bytes a second
  NotAnImage,          // the image address answers with text
  TruncatedImage,      // the image address answers with half an image
  HugeDeclaredImage,   // a few bytes of image that declare a gigantic size
  SvgImage,            // images of formats the system could decode but a
  TiffImage,           // picture does not read
  XpmImage,
  OverPixelCapImage,   // a whole image of more pixels than a picture takes
  NoDirectory,         // the file's directory is missing and cannot be made
  ReadOnlyFile,        // the file can be neither deleted nor rewritten
  FullDisk,            // the file's disk fills up while it is written
};

constexpr std::size_t kHundredMegabytes = std::size_t{100} << 20;
// Both threads get these time bounds: a silent or trickling server is cut
// after two seconds instead of the default quarter of a minute.
p::TTransferLimits QuickLimits(long connectSeconds) {
  p::TTransferLimits limits;
  limits.ConnectTimeoutSeconds = connectSeconds;
  limits.StallTimeoutSeconds = 2;
  limits.LowSpeedSeconds = 2;
  return limits;
}
// The stall time-out has to run out first.
constexpr auto kSlowCaseDeadline = 30s;
constexpr auto kChildDeadline = 280s;
// How long a case watches for something that must not happen.
constexpr auto kQuietWindow = 1500ms;

void PumpFor(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  ts::PumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, duration + 1s);
}

void ReportChild(const ChildOutcome& outcome) {
  for (const std::string& note : outcome.notes) std::cout << "  " << note << "\n";
  for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
  EXPECT_TRUE(outcome.ExitedZero()) << outcome.Describe();
}

// ================================================================ banner

std::string Wrapped(const std::string& body) {
  return std::string(THiloBanner::PageHead) + body + std::string(THiloBanner::PageTail) + "\r\n";
}

const std::string kEarlierPage = Wrapped("<p>a page of an earlier run</p>");
const std::string kFirstBody = "<p>first banner</p>";
const std::string kSecondBody = "<p>second banner</p>";
const std::string kThirdBody = "<p>third banner</p>";

// HTTP clients alive in the application: one while a fetch is under way.
int FetchesUnderWay() {
  int count = 0;
  p::Application->ForEachComponent([&](p::TComponent& component) {
    if (dynamic_cast<p::TNMHTTP*>(&component) != nullptr) ++count;
  });
  return count;
}

// The component, with a look at whether the thread it started still lives.
class TestWeb : public VercanoWeb {
 public:
  using VercanoWeb::VercanoWeb;
  bool ThreadAlive() const { return FHilo.Alive(); }
};

struct ShownBox {
  std::string text;
  std::string caption;
  p::UINT flags;
  int loadsBefore;
};

// The host of one component: what it was told and shown.
struct BannerHost {
  BannerHost() {
    p::Application->SetMessageBoxPresenter(
        [this](const p::AnsiString& text, const p::AnsiString& caption, p::UINT flags) {
          boxes.push_back({text, caption, flags, loads.load()});
          return p::IDOK;
        });
    web.SetAlNotificarCarga(p::TNotifyEvent::Bind<&BannerHost::OnLoad>(this));
  }
  ~BannerHost() { p::Application->SetMessageBoxPresenter({}); }

  void OnLoad(p::TObject* sender) {
    if (sender != &web) wrongSender = true;
    shown = web.Document();
    loads.fetch_add(1);
  }

  TestWeb web{nullptr};
  std::atomic<int> loads{0};  // also read by the server's threads
  std::string shown;          // the browser's document at the last load
  std::vector<ShownBox> boxes;
  bool wrongSender = false;
};

enum class BannerOutcome {
  // No load while the fault lasts and the page file is kept; once it is
  // lifted the next attempt stores and reports the next page.
  RetriesUntilLifted,
  // Nothing can lift it here: no load, the page file kept, the fetch never
  // ends (the application's shutdown ends the thread).
  RetriesForever,
  // The body is stored wrapped and reported like any page.
  StoresAndReports,
  // "Error de E/S" is shown, then the load is reported all the same.
  BoxThenReport,
};

struct BannerCase {
  const char* name;
  Fault fault;
  BannerOutcome outcome;
};

// The banner page thread loads no image: the two image faults belong to
// the CGI thread alone.
const BannerCase kBannerCases[] = {
    {"ServerDown", Fault::ServerDown, BannerOutcome::RetriesForever},
    {"Refused", Fault::Refused, BannerOutcome::RetriesForever},
    {"ResetMidBody", Fault::ResetMidBody, BannerOutcome::RetriesUntilLifted},
    {"SlowBeyondTheTimeOut", Fault::SlowBeyondTimeOut, BannerOutcome::RetriesUntilLifted},
    {"Status404", Fault::Status404, BannerOutcome::RetriesUntilLifted},
    {"Status500", Fault::Status500, BannerOutcome::RetriesUntilLifted},
    {"EmptyBody", Fault::EmptyBody, BannerOutcome::StoresAndReports},
    {"BodyAtTheCap", Fault::BodyAtTheCap, BannerOutcome::StoresAndReports},
    {"HundredMegabyteBody", Fault::HundredMegabyteBody, BannerOutcome::RetriesUntilLifted},
    {"TricklingBody", Fault::Trickle, BannerOutcome::RetriesUntilLifted},
    {"DirectoryCannotBeCreated", Fault::NoDirectory, BannerOutcome::BoxThenReport},
    {"ReadOnlyPageFile", Fault::ReadOnlyFile, BannerOutcome::BoxThenReport},
    {"FullDisk", Fault::FullDisk, BannerOutcome::BoxThenReport},
};

std::shared_ptr<const std::string> HundredMegabytePage() {
  auto body = std::make_shared<std::string>(kHundredMegabytes, 'b');
  for (std::size_t i = 0; i < body->size(); i += 997) (*body)[i] = static_cast<char>('a' + i % 26);
  return body;
}

class BannerScenario {
 public:
  BannerScenario(const BannerCase& c, ChildChecks& check) : case_(c), check_(check) {}
  // Threads that still run (retrying, waiting) go before the server, the
  // host and the files they use.
  ~BannerScenario() { p::Application->Shutdown(10s); }
  BannerScenario(const BannerScenario&) = delete;
  BannerScenario& operator=(const BannerScenario&) = delete;

  void Run() {
    if (!PreparePlace()) return;
    server_.SetReply("/page", ts::Reply::Ok(kFirstBody));
    const std::string url = case_.fault == Fault::ServerDown ? ts::ClosedPortUrl("/page")
                                                             : server_.Url("/page");
    if (case_.fault == Fault::ServerDown) dir_.Write("page.html", kEarlierPage);
    host_.web.SetDireccion(url);
    host_.web.SetIntervalo(0);
    host_.web.Ajustes.Transferencia = QuickLimits(10);
    host_.web.CargarImagen(page_.string());

    switch (case_.fault) {
      case Fault::ServerDown: return NeverAnswered();
      case Fault::NoDirectory: return NoPlaceForThePage();
      default: break;
    }
    if (!FirstPageShown()) return;
    switch (case_.outcome) {
      case BannerOutcome::RetriesForever: return RetriesAfterTheServerWent();
      case BannerOutcome::RetriesUntilLifted: return RetriesUntilLifted();
      case BannerOutcome::StoresAndReports: return StoresTheOddBody();
      case BannerOutcome::BoxThenReport: return ShowsTheBoxAndReports();
    }
  }

 private:
  bool PreparePlace() {
    page_ = dir_.File("page.html");
    if (case_.fault == Fault::NoDirectory) page_ = dir_.File("missing") / "level" / "page.html";
    if (case_.fault == Fault::FullDisk) {
      disk_.emplace(dir_.File("disk"), 64);
      if (disk_->Failed()) {
        check_.Skip(*disk_->Failed());
        return false;
      }
      page_ = dir_.File("disk") / "page.html";
    }
    return true;
  }

  bool Expect(bool ok, const std::string& what) {
    return check_.Expect(ok, std::string(case_.name) + ": " + what);
  }

  std::optional<std::string> PageFile() const { return ReadWhole(page_); }

  bool FirstPageShown() {
    if (!Expect(ts::PumpUntil([&] { return host_.loads.load() == 1; }), "no first page")) return false;
    Expect(PageFile() == Wrapped(kFirstBody), "the first page file is not the wrapped body");
    Expect(host_.shown == Wrapped(kFirstBody), "the browser does not show the first page");
    return Expect(host_.boxes.empty(), "a box came with the first page");
  }

  // Gives the go-ahead once the thread waits after its page; true once
  // the next fetch has begun (a request arrived, a client exists, or a
  // page was already reported).
  bool NextFetchBegins() {
    // The client of the fetch that reported goes only once the report has
    // returned to it: until then a client says nothing about the next one.
    if (!Expect(ts::PumpUntil([] { return FetchesUnderWay() == 0; }), "the last fetch never ended")) {
      return false;
    }
    const std::size_t requests = server_.RequestCount();
    const int loads = host_.loads.load();
    return Expect(ts::PumpUntil([&] {
                    if (server_.RequestCount() > requests || FetchesUnderWay() > 0 ||
                        host_.loads.load() > loads) {
                      return true;
                    }
                    host_.web.VuelveACargar();
                    return false;
                  }),
                  "the go-ahead did not start the next fetch");
  }

  // The thread waits after a reported page: a stop and a reload end it,
  // and nothing is fetched after.
  void EndsOnRequest() {
    host_.web.Terminar();
    const bool ended = ts::PumpUntil([&] {
      if (!host_.web.ThreadAlive()) return true;
      host_.web.VuelveACargar();
      return false;
    });
    if (!Expect(ended, "the thread did not end after Terminar and VuelveACargar")) return;
    const std::size_t requests = server_.RequestCount();
    PumpFor(kQuietWindow);
    Expect(server_.RequestCount() == requests, "a request after the thread ended");
  }

  void NoLoadMeanwhile(int loads, const std::string& page) {
    Expect(host_.loads.load() == loads, "a load was reported during the fault");
    Expect(PageFile() == page, "the page file changed during the fault");
    Expect(host_.boxes.empty(), "a box was shown during the fault");
    Expect(host_.web.ThreadAlive(), "the thread ended during the fault");
  }

  void NeverAnswered() {
    PumpFor(kQuietWindow);
    Expect(FetchesUnderWay() == 1, "the fetch is not under way (retrying)");
    NoLoadMeanwhile(0, kEarlierPage);
  }

  void NoPlaceForThePage() {
    if (!Expect(ts::PumpUntil([&] { return host_.loads.load() == 1; }), "no load reported")) return;
    Expect(host_.boxes.size() == 1, "not exactly one box for the page that could not be stored");
    if (!host_.boxes.empty()) {
      const ShownBox& box = host_.boxes.front();
      Expect(box.text == "Error de E/S" && box.caption == "Error" && box.flags == p::MB_OK,
             "the box is not \"Error de E/S\" / \"Error\" / MB_OK");
      Expect(box.loadsBefore == 0, "the box came after the load was reported");
    }
    Expect(!std::filesystem::exists(page_.parent_path()), "a missing parent was created");
    Expect(host_.shown.empty(), "the browser shows something although no page was stored");
    Expect(host_.web.ThreadAlive(), "the thread ended");
    EndsOnRequest();
  }

  void RetriesAfterTheServerWent() {
    server_.Stop();
    if (!NextFetchBegins()) return;
    PumpFor(kQuietWindow);
    Expect(FetchesUnderWay() == 1, "the fetch is not under way (retrying)");
    NoLoadMeanwhile(1, Wrapped(kFirstBody));
    Expect(host_.shown == Wrapped(kFirstBody), "the browser no longer shows the first page");
  }

  void RetriesUntilLifted() {
    struct AtRetry {
      std::mutex lock;
      bool seen = false;
      int loads = -1;
      std::optional<std::string> page;
    };
    auto atRetry = std::make_shared<AtRetry>();
    const std::size_t before = server_.RequestCount();
    switch (case_.fault) {
      case Fault::ResetMidBody: {
        ts::Reply cut = ts::Reply::Cut(std::string(4000, 'r') + kSecondBody, 1500);
        cut.resetOnCut = true;
        server_.SetReply("/page", cut);
        break;
      }
      case Fault::Status404:
        server_.SetReply("/page", ts::Reply::Status(404, "<h1>Not Found</h1>"));
        break;
      case Fault::Status500:
        server_.SetReply("/page", ts::Reply::Status(500, "<h1>Internal Server Error</h1>"));
        break;
      case Fault::HundredMegabyteBody: {
        ts::Reply big;
        big.sharedBody = HundredMegabytePage();
        server_.SetReply("/page", big);
        break;
      }
      case Fault::Trickle: {
        ts::Reply trickle = ts::Reply::Ok(std::string(4000, 't') + kSecondBody);
        trickle.chunkSize = 2;
        trickle.delayBetweenPieces = 1000ms;
        server_.SetReply("/page", trickle);
        break;
      }
      case Fault::SlowBeyondTimeOut: {
        // The first attempt is never answered; the one after the time-out
        // is, and records what the host had at that moment.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        server_.SetHandler("/page", [this, answered, atRetry](const ts::RecordedRequest&) {
          if (!answered->exchange(true)) return ts::Reply::NeverAnswer();
          std::lock_guard guard(atRetry->lock);
          atRetry->seen = true;
          atRetry->loads = host_.loads.load();
          atRetry->page = PageFile();
          return ts::Reply::Ok(kSecondBody);
        });
        break;
      }
      default:
        Expect(false, "no fault set up for this case");
        return;
    }
    if (!NextFetchBegins()) return;

    if (case_.fault == Fault::SlowBeyondTimeOut) {
      Expect(ts::PumpUntil([&] { return host_.loads.load() == 2; }, kSlowCaseDeadline),
             "no page after the attempt that timed out");
      std::lock_guard guard(atRetry->lock);
      Expect(atRetry->seen, "the attempt that timed out was not repeated");
      Expect(atRetry->loads == 1, "a load was reported before the time-out");
      Expect(atRetry->page == Wrapped(kFirstBody), "the page file changed before the time-out");
      Expect(server_.RequestCount() == before + 2, "not exactly one attempt after the time-out");
    } else {
      // Several failed attempts, one right after the other.
      Expect(server_.WaitForRequests(before + 3), "the failed GET is not repeated");
      NoLoadMeanwhile(1, Wrapped(kFirstBody));
      Expect(host_.shown == Wrapped(kFirstBody), "the browser no longer shows the first page");
      server_.SetReply("/page", ts::Reply::Ok(kSecondBody));
      Expect(ts::PumpUntil([&] { return host_.loads.load() == 2; }),
             "no page once the fault was lifted");
    }
    Expect(PageFile() == Wrapped(kSecondBody), "the page after the fault is not stored");
    Expect(host_.shown == Wrapped(kSecondBody), "the browser does not show the page after the fault");
    Expect(host_.boxes.empty(), "a box was shown");
    Expect(!host_.wrongSender, "a load was reported with another sender than the component");
    EndsOnRequest();
  }

  void StoresTheOddBody() {
    std::shared_ptr<const std::string> body;
    if (case_.fault == Fault::EmptyBody) {
      body = std::make_shared<std::string>();
      server_.SetReply("/page", ts::Reply::Ok(""));
    } else {
      auto atTheCap = std::make_shared<std::string>(host_.web.Ajustes.MaxPagina, 'c');
      for (std::size_t i = 0; i < atTheCap->size(); i += 997) (*atTheCap)[i] = 'C';
      body = atTheCap;
      ts::Reply reply;
      reply.sharedBody = body;
      server_.SetReply("/page", reply);
    }
    if (!NextFetchBegins()) return;
    // Megabytes through the client, the page file and the browser take a
    // while under the sanitizers.
    if (!Expect(ts::PumpUntil([&] { return host_.loads.load() == 2; }, 200s), "no load reported")) {
      return;
    }
    const std::string expected = Wrapped(*body);
    const std::optional<std::string> file = PageFile();
    Expect(file.has_value() && file->size() == body->size() + 102,
           "the page file is not n + 102 bytes");
    Expect(file == expected, "the page file is not the wrapped body");
    Expect(host_.shown == expected, "the browser does not show the stored page");
    Expect(host_.boxes.empty(), "a box was shown");
    EndsOnRequest();
  }

  void ShowsTheBoxAndReports() {
    std::optional<reliability::UnwritableFile> unwritable;
    if (case_.fault == Fault::ReadOnlyFile) {
      unwritable.emplace(page_);
      if (unwritable->Failed()) {
        check_.Skip(*unwritable->Failed());
        return;
      }
      server_.SetReply("/page", ts::Reply::Ok(kSecondBody));
    } else {
      // Three times the disk's size.
      server_.SetReply("/page", ts::Reply::Ok(std::string(192 * 1024, 'f')));
    }
    if (!NextFetchBegins()) return;
    if (!Expect(ts::PumpUntil([&] { return host_.loads.load() == 2; }), "no load reported")) return;
    Expect(host_.boxes.size() == 1, "not exactly one box");
    if (!host_.boxes.empty()) {
      const ShownBox& box = host_.boxes.front();
      Expect(box.text == "Error de E/S" && box.caption == "Error" && box.flags == p::MB_OK,
             "the box is not \"Error de E/S\" / \"Error\" / MB_OK");
      Expect(box.loadsBefore == 1, "the box did not come before the load was reported");
    }
    Expect(host_.web.ThreadAlive(), "the thread ended");
    const std::optional<std::string> file = PageFile();
    if (case_.fault == Fault::ReadOnlyFile) {
      Expect(file == Wrapped(kFirstBody), "the read-only page file changed");
      Expect(host_.shown == Wrapped(kFirstBody), "the browser does not show the previous page");
    } else {
      // The old page was deleted before the write that failed; what is
      // there is the part of the new page that fitted.
      const std::string full = Wrapped(std::string(192 * 1024, 'f'));
      Expect(file.has_value() && file->size() < full.size() && full.starts_with(*file),
             "the page file on the full disk is not a cut-short new page");
      Expect(host_.shown == file.value_or(""), "the browser does not show what the file holds");
      // The disk has room for a small page again: the next one is stored.
      server_.SetReply("/page", ts::Reply::Ok(kThirdBody));
      if (!NextFetchBegins()) return;
      Expect(ts::PumpUntil([&] { return host_.loads.load() == 3; }), "no load after the full disk");
      Expect(PageFile() == Wrapped(kThirdBody), "the page after the full disk is not stored");
      Expect(host_.boxes.size() == 1, "a box for a page that fitted");
    }
    unwritable.reset();
    EndsOnRequest();
  }

  const BannerCase& case_;
  ChildChecks& check_;
  ts::TempDir dir_;
  std::optional<reliability::SmallDisk> disk_;
  std::filesystem::path page_;
  ts::LoopbackServer server_;
  BannerHost host_;
};

void PrintTo(const BannerCase& c, std::ostream* os) { *os << c.name; }

class BannerThreadFaults : public testing::TestWithParam<BannerCase> {};

TEST_P(BannerThreadFaults, KeepsThePageAndGoesOn) {
  const BannerCase& c = GetParam();
  const ChildOutcome outcome = reliability::RunInChild(
      [&](ChildChecks& check) { BannerScenario(c, check).Run(); }, kChildDeadline);
  if (outcome.skipped) GTEST_SKIP() << *outcome.skipped;
  ReportChild(outcome);
}

INSTANTIATE_TEST_SUITE_P(Faults, BannerThreadFaults, testing::ValuesIn(kBannerCases),
                         [](const testing::TestParamInfo<BannerCase>& named) {
                           return std::string(named.param.name);
                         });

// ================================================================ CGI

struct Colour {
  unsigned char r, g, b;
  bool operator==(const Colour&) const = default;
};

constexpr Colour kHostColour{200, 100, 50};
constexpr Colour kColourA{10, 13, 26};
constexpr Colour kColourB{0, 200, 0};
constexpr Colour kColourC{0, 0, 200};

constexpr std::size_t kBufferSize = 64;
const std::string kHostLink = "host's own link";
const std::string kHostAlt = "host's own text\r\n";

std::string Gif(Colour c, std::size_t pad = 0) { return reliability::Gif(c.r, c.g, c.b, pad); }

// 54 bytes of BMP that declare 134217735 x 5 pixels and hold none of them.
// The system's decoder accepts it as a picture of that size; converting it
// would claim over 5 GB (found by fuzz/picture_fuzz).
const std::string kGiganticBmp{
    "\x42\x4d\xae\x00\x00\x00\x00\x7c\x00\x00\x36\x00\x00\x00\x28\x00\x00\x00\x07\x00"
    "\x00\x08\x05\x00\x00\x00\x01\x00\x18\x00\x00\x00\x00\x00\x78\x00\x00\x00\x00\x00"
    "\x00\x5d\x65\x00\x2d\x81\x72\x04\x00\xff\x00\x00\x00\xff",
    54};

std::string Banner(const std::string& link, const std::string& image, const std::string& alt) {
  return "<A HREF=\"" + link + "\"><IMG SRC=\"" + image + "\" ALT=\"" + alt + "\"></A>";
}

enum class HiloOutcome {
  GoesOn,        // the hand-off runs with what the thread holds; it waits again
  Ends,          // an error ends the thread; the host keeps what it had
};

struct HiloCase {
  const char* name;
  Fault fault;
  HiloOutcome outcome;
  // After the faulted cycle, for a thread that goes on: the link and the
  // alternate text in the buffers and the picture's colour.
  const char* link = nullptr;
  const char* alt = nullptr;
  Colour picture{};
};

// Cycle 1 hands over "L1" / "A1" and an image of colour A. Where the fault
// is the image's, cycle 2's reply names "L2" / "A2" and that image, so the
// buffers show whether the failed hand-off wrote them.
const HiloCase kHiloCases[] = {
    {"ServerDown", Fault::ServerDown, HiloOutcome::Ends},
    {"Refused", Fault::Refused, HiloOutcome::GoesOn, "L1", "A1", kColourA},
    {"ResetMidReply", Fault::ResetMidBody, HiloOutcome::GoesOn, "L2", "#ERROR", kColourA},
    {"SlowBeyondTheTimeOut", Fault::SlowBeyondTimeOut, HiloOutcome::GoesOn, "L1", "A1", kColourA},
    {"Status404ForTheReply", Fault::Status404, HiloOutcome::GoesOn, "#ERROR", "#ERROR", kColourA},
    {"Status500ForTheImage", Fault::Status500, HiloOutcome::Ends},
    {"EmptyImage", Fault::EmptyBody, HiloOutcome::Ends},
    {"HundredMegabyteReply", Fault::HundredMegabyteBody, HiloOutcome::GoesOn, "L2", "A2", kColourB},
    // Only the first mebibyte is read: the banner after it is never seen,
    // and the image file of the cycle before is loaded again.
    {"ReplyWithTheBannerPastTheCap", Fault::MarkersPastTheCap, HiloOutcome::GoesOn, "#ERROR",
     "#ERROR", kColourA},
    {"TricklingReply", Fault::Trickle, HiloOutcome::GoesOn, "#ERROR", "#ERROR", kColourA},
    {"ImageOverTheCap", Fault::BodyAtTheCap, HiloOutcome::Ends},
    {"NotAnImage", Fault::NotAnImage, HiloOutcome::Ends},
    {"TruncatedImage", Fault::TruncatedImage, HiloOutcome::Ends},
    {"ImageDeclaringAGiganticSize", Fault::HugeDeclaredImage, HiloOutcome::Ends},
    {"SvgImage", Fault::SvgImage, HiloOutcome::Ends},
    {"TiffImage", Fault::TiffImage, HiloOutcome::Ends},
    {"XpmImage", Fault::XpmImage, HiloOutcome::Ends},
    {"ImageOverThePixelCap", Fault::OverPixelCapImage, HiloOutcome::Ends},
    {"ImageDirectoryMissing", Fault::NoDirectory, HiloOutcome::Ends},
    {"ReadOnlyImageFile", Fault::ReadOnlyFile, HiloOutcome::Ends},
    {"FullDisk", Fault::FullDisk, HiloOutcome::Ends},
};

// The buffer's text up to its zero byte.
std::string Text(const std::array<char, kBufferSize>& buffer) {
  return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

Colour FirstPixel(const p::TPicture& picture) {
  const auto& pixels = picture.Pixels();
  if (pixels.size() < 3) return {};
  return {pixels[0], pixels[1], pixels[2]};
}

class HiloScenario {
 public:
  HiloScenario(const HiloCase& c, ChildChecks& check) : case_(c), check_(check) {}
  // A thread that still waits goes before the picture, the buffers and the
  // server it uses.
  ~HiloScenario() { p::Application->Shutdown(10s); }
  HiloScenario(const HiloScenario&) = delete;
  HiloScenario& operator=(const HiloScenario&) = delete;

  void Run() {
    Scenario();
    // Whatever the image, the UI thread only ever gets a decoded one.
    Expect(ts::DecoderCallsSoFar().onUiThread == 0, "an image was decoded on the UI thread");
  }

 private:
  void Scenario() {
    ts::UseLocalAddress("fault-host", "10.1.2.3");
    if (!PreparePlace()) return;
    // What the host holds before the thread starts.
    dir_.Write("host.gif", Gif(kHostColour));
    picture_.LoadFromFile(dir_.File("host.gif").string());
    std::snprintf(link_.data(), link_.size(), "%s", kHostLink.c_str());
    std::snprintf(alt_.data(), alt_.size(), "%s", kHostAlt.c_str());

    server_.SetReply("/img1", ts::Reply::Ok(Gif(kColourA), "image/gif"));
    server_.SetReply("/cgi", ts::Reply::Ok(Banner("L1", server_.Url("/img1"), "A1")));
    const std::string cgi = case_.fault == Fault::ServerDown ? ts::ClosedPortUrl("/cgi")
                                                             : server_.Url("/cgi");
    TAjustesHilo ajustes;
    ajustes.Transferencia = QuickLimits(20);
    ts::ResetDecoderCalls();  // the host's own load above was on its UI thread
    hilo_ = THilo::Crear(&picture_, cgi, image_.string(), kPause, link_, alt_,
                         p::TNotifyEvent::Bind<&HiloScenario::OnEnd>(this), ajustes);

    if (case_.fault == Fault::ServerDown || case_.fault == Fault::NoDirectory) {
      return EndsInTheFirstCycle();
    }
    if (!FirstHandOff()) return;
    const std::size_t imageRequests = RequestsFor("/img1");
    const std::optional<std::string> imageBefore = ReadWhole(image_);
    if (!ApplyFault()) return;
    GoAhead();
    if (case_.outcome == HiloOutcome::GoesOn) {
      GoesOn(imageRequests);
    } else {
      Ends(imageBefore);
    }
  }

  // A pause after each hand-off long enough for the test to mark the
  // go-ahead flag before the cycle clears it (see FirstHandOff).
  static constexpr int kPause = 400;

  bool PreparePlace() {
    image_ = dir_.File("banner.gif");
    if (case_.fault == Fault::NoDirectory) image_ = dir_.File("missing") / "banner.gif";
    if (case_.fault == Fault::FullDisk) {
      disk_.emplace(dir_.File("disk"), 64);
      if (disk_->Failed()) {
        check_.Skip(*disk_->Failed());
        return false;
      }
      image_ = dir_.File("disk") / "banner.gif";
    }
    return true;
  }

  bool Expect(bool ok, const std::string& what) {
    return check_.Expect(ok, std::string(case_.name) + ": " + what);
  }

  void OnEnd(p::TObject*) { ++ended_; }

  bool Alive() const { return hilo_.Alive(); }
  bool Waiting() const {
    auto t = hilo_.Lock();
    return t && !t->Repetir;
  }
  void GoAhead() {
    if (auto t = hilo_.Lock()) t->Repetir = true;
  }
  std::size_t RequestsFor(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  void HostKeptWhatItHad(const std::string& link, const std::string& alt, Colour colour) {
    Expect(Text(link_) == link, "the link buffer holds \"" + Text(link_) + "\"");
    Expect(Text(alt_) == alt, "the alternate-text buffer holds \"" + Text(alt_) + "\"");
    Expect(FirstPixel(picture_) == colour, "the picture changed");
  }

  bool WaitForTheEnd() {
    return Expect(ts::PumpUntil([&] { return ended_ == 1 && !Alive(); }), "the thread did not end");
  }

  // The first hand-off, then the wait: the flag is marked during the
  // pause, and once the cycle has cleared it the thread waits.
  bool FirstHandOff() {
    bool marked = false;
    const bool waiting = ts::PumpUntil([&] {
      if (!Alive() || Text(link_) != "L1") return !Alive();
      if (!marked) {
        GoAhead();
        marked = true;
      }
      return Waiting();
    });
    if (!Expect(waiting && Alive(), "the first cycle did not hand over and wait")) return false;
    Expect(ts::DecoderCallsSoFar().elsewhere > 0, "the first image was not decoded on the thread");
    Expect(Text(alt_) == "A1\r\n", "the first alternate text is not \"A1\" CR LF");
    return Expect(FirstPixel(picture_) == kColourA, "the first image was not loaded");
  }

  bool ApplyFault() {
    const std::string cgiForImage = Banner("L2", server_.Url("/img2"), "A2");
    switch (case_.fault) {
      case Fault::Refused:
        server_.Stop();
        return true;
      case Fault::ResetMidBody: {
        // Cut right after the link's closing marker.
        const std::string reply = Banner("L2", server_.Url("/img2"), "A2");
        ts::Reply cut = ts::Reply::Cut(reply, std::string("<A HREF=\"L2\">").size());
        cut.resetOnCut = true;
        server_.SetReply("/cgi", cut);
        server_.SetReply("/img2", ts::Reply::Ok(Gif(kColourB), "image/gif"));
        return true;
      }
      case Fault::SlowBeyondTimeOut:
        server_.SetReply("/cgi", ts::Reply::NeverAnswer());
        return true;
      case Fault::Status404:
        server_.SetReply("/cgi", ts::Reply::Status(404, "<h1>Not Found</h1>"));
        return true;
      case Fault::HundredMegabyteBody: {
        auto reply = std::make_shared<std::string>(Banner("L2", server_.Url("/img2"), "A2"));
        reply->resize(kHundredMegabytes, ' ');
        for (std::size_t i = 4096; i < reply->size(); i += 61) (*reply)[i] = 'x';
        ts::Reply big;
        big.sharedBody = reply;
        server_.SetReply("/cgi", big);
        server_.SetReply("/img2", ts::Reply::Ok(Gif(kColourB), "image/gif"));
        return true;
      }
      case Fault::MarkersPastTheCap: {
        auto reply = std::make_shared<std::string>(TAjustesHilo().MaxRespuesta, ' ');
        *reply += Banner("L2", server_.Url("/img2"), "A2");
        ts::Reply late;
        late.sharedBody = reply;
        server_.SetReply("/cgi", late);
        server_.SetReply("/img2", ts::Reply::Ok(Gif(kColourB), "image/gif"));
        return true;
      }
      case Fault::Trickle: {
        ts::Reply trickle = ts::Reply::Ok(Banner("L2", server_.Url("/img2"), "A2"));
        trickle.chunkSize = 2;
        trickle.delayBetweenPieces = 1000ms;
        server_.SetReply("/cgi", trickle);
        server_.SetReply("/img2", ts::Reply::Ok(Gif(kColourB), "image/gif"));
        return true;
      }
      case Fault::BodyAtTheCap:
        // A valid image one byte longer than the thread takes.
        server_.SetReply("/img2", ts::Reply::Ok(Gif(kColourB, TAjustesHilo().MaxImagen + 1),
                                                "image/gif"));
        break;
      case Fault::Status500:
        server_.SetReply("/img2", ts::Reply::Status(500, "<h1>Internal Server Error</h1>"));
        break;
      case Fault::EmptyBody:
        server_.SetReply("/img2", ts::Reply::Ok("", "image/gif"));
        break;
      case Fault::NotAnImage:
        server_.SetReply("/img2", ts::Reply::Ok("this is no image at all\r\n", "image/gif"));
        break;
      case Fault::TruncatedImage: {
        const std::string whole = Gif(kColourB, 600);
        server_.SetReply("/img2", ts::Reply::Ok(whole.substr(0, whole.size() / 2), "image/gif"));
        break;
      }
      case Fault::HugeDeclaredImage:
#if defined(__SANITIZE_THREAD__)
        // A picture that took the declared size at its word would need
        // tens of gigabytes of ThreadSanitizer's shadow memory.
        check_.Skip("not run under ThreadSanitizer: a picture that accepts the declared size "
                    "would exhaust the machine's memory");
        return false;
#else
        server_.SetReply("/img2", ts::Reply::Ok(kGiganticBmp, "image/bmp"));
        break;
#endif
      case Fault::SvgImage:
        server_.SetReply("/img2", ts::Reply::Ok(ts::Svg(), "image/svg+xml"));
        break;
      case Fault::TiffImage:
        server_.SetReply("/img2", ts::Reply::Ok(ts::Tiff(), "image/tiff"));
        break;
      case Fault::XpmImage:
        server_.SetReply("/img2", ts::Reply::Ok(ts::Xpm(), "image/x-xpixmap"));
        break;
      case Fault::OverPixelCapImage:
        // 4097 x 4097: each side within the cap, the whole beyond it.
        server_.SetReply("/img2", ts::Reply::Ok(ts::OneBitBmp(4097, 4097), "image/bmp"));
        break;
      case Fault::ReadOnlyFile:
        unwritable_.emplace(image_);
        if (unwritable_->Failed()) {
          check_.Skip(*unwritable_->Failed());
          return false;
        }
        server_.SetReply("/img2", ts::Reply::Ok(Gif(kColourB), "image/gif"));
        break;
      case Fault::FullDisk:
        // Three times the disk's size.
        server_.SetReply("/img2", ts::Reply::Ok(Gif(kColourB, 192 * 1024), "image/gif"));
        break;
      default:
        Expect(false, "no fault set up for this case");
        return false;
    }
    server_.SetReply("/cgi", ts::Reply::Ok(cgiForImage));
    return true;
  }

  void EndsInTheFirstCycle() {
    if (!WaitForTheEnd()) return;
    HostKeptWhatItHad(kHostLink, kHostAlt, kHostColour);
    if (case_.fault == Fault::ServerDown) {
      Expect(server_.RequestCount() == 0, "a request reached the server that is not there");
      Expect(!std::filesystem::exists(image_), "an image file was written");
    } else {
      Expect(RequestsFor("/img1") == 1, "the image was not requested");
      Expect(!std::filesystem::exists(image_.parent_path()), "the image's directory was created");
    }
  }

  void GoesOn(std::size_t imageRequestsBefore) {
    const auto deadline = case_.fault == Fault::SlowBeyondTimeOut ? kSlowCaseDeadline
                                                                  : ts::kPumpDeadline;
    if (!Expect(ts::PumpUntil([&] { return Waiting() || !Alive(); }, deadline) && Alive(),
                "the thread did not come back to its wait")) {
      return;
    }
    const std::string alt = std::string(case_.alt) + "\r\n";
    HostKeptWhatItHad(case_.link, alt, case_.picture);
    if (case_.fault == Fault::SlowBeyondTimeOut) {
      Expect(RequestsFor("/img1") == imageRequestsBefore + 1,
             "the image held from before was not downloaded again");
    }
    if (case_.fault == Fault::Refused) return;
    // Lifted: the next cycle brings the next banner.
    server_.SetReply("/img3", ts::Reply::Ok(Gif(kColourC), "image/gif"));
    server_.SetReply("/cgi", ts::Reply::Ok(Banner("L3", server_.Url("/img3"), "A3")));
    GoAhead();
    if (!Expect(ts::PumpUntil([&] { return Waiting() || !Alive(); }) && Alive(),
                "the thread did not come back to its wait after the fault")) {
      return;
    }
    HostKeptWhatItHad("L3", "A3\r\n", kColourC);
  }

  void Ends(const std::optional<std::string>& before) {
    if (!WaitForTheEnd()) return;
    HostKeptWhatItHad("L1", "A1\r\n", kColourA);
    Expect(RequestsFor("/img2") == 1, "the image of the second cycle was not requested once");
    const std::optional<std::string> file = ReadWhole(image_);
    switch (case_.fault) {
      case Fault::Status500:
        Expect(file == "<h1>Internal Server Error</h1>", "the file does not hold the error page");
        break;
      case Fault::EmptyBody:
        Expect(file == "", "the file is not empty");
        break;
      case Fault::ReadOnlyFile:
        Expect(file == Gif(kColourA), "the read-only image file changed");
        break;
      case Fault::FullDisk:
        Expect(file.has_value() && file->size() < Gif(kColourB, 192 * 1024).size(),
               "the image file on the full disk is not cut short");
        break;
      case Fault::BodyAtTheCap:
        Expect(file.has_value() && file->size() == TAjustesHilo().MaxImagen,
               "the image file does not stop at the cap");
        break;
      default:
        Expect(file.has_value() && file != before, "the image file was not rewritten");
        break;
    }
  }

  const HiloCase& case_;
  ChildChecks& check_;
  ts::TempDir dir_;
  std::optional<reliability::SmallDisk> disk_;
  std::optional<reliability::UnwritableFile> unwritable_;
  std::filesystem::path image_;
  ts::LoopbackServer server_;
  p::TPicture picture_;
  std::array<char, kBufferSize> link_{};
  std::array<char, kBufferSize> alt_{};
  p::TThreadRef<THilo> hilo_;
  int ended_ = 0;
};

void PrintTo(const HiloCase& c, std::ostream* os) { *os << c.name; }

class CgiThreadFaults : public testing::TestWithParam<HiloCase> {};

TEST_P(CgiThreadFaults, KeepsWhatTheHostHad) {
  const HiloCase& c = GetParam();
  const ChildOutcome outcome = reliability::RunInChild(
      [&](ChildChecks& check) { HiloScenario(c, check).Run(); }, kChildDeadline);
  if (outcome.skipped) GTEST_SKIP() << *outcome.skipped;
  ReportChild(outcome);
}

INSTANTIATE_TEST_SUITE_P(Faults, CgiThreadFaults, testing::ValuesIn(kHiloCases),
                         [](const testing::TestParamInfo<HiloCase>& named) {
                           return std::string(named.param.name);
                         });

}  // namespace
}  // namespace vercano
