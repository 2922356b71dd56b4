// The CGI banner thread end to end, against loopback servers: the request
// it sends, the reply it reads, the image file it writes, the hand-off on
// the UI thread, the go-ahead between cycles and the ways the thread ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "support/CgiHost.h"
#include "support/Images.h"
#include "support/LoopbackServer.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"
#include "vercano/platform/WinSock.h"

namespace vercano {
namespace {

namespace p = platform;
using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::PumpUntil;
using testsupport::Reply;

// No link or alternate text in these tests contains this character, so a buffer byte that still
// holds it was not written by a hand-off.
constexpr char kSentinel = '~';
// The class constant is named again here because the helpers below need the buffer size outside
// any fixture.
constexpr std::size_t kBufferSize = testsupport::CgiHost::kBufferSize;

using testsupport::Gif;
using testsupport::BannerReply;

// Text with tags and quotes but none of the banner's opening markers.
std::string Filler(std::size_t size) {
  static const std::string piece = "<P class=\"c\">text &amp; <B title=\"t\">more</B></P>\r\n";
  std::string text;
  while (text.size() < size) text += piece;
  // The loop overshoots to the next whole piece and the cut gives the exact length, mid-tag if
  // need be: a piece is 51 bytes, so a size of 100 joins two and drops the last 2. A size of 0
  // gives an empty string.
  text.resize(size);
  return text;
}

// The bytes a buffer is expected to hold: `written`, then the sentinel.
std::string Expected(const std::string& written) {
  std::string bytes = written;
  // Padding to the full buffer size makes a comparison cover the bytes after the terminator too,
  // so a write beyond the expected text fails the test. An empty `written` stands for a buffer
  // nobody touched.
  bytes.resize(kBufferSize, kSentinel);
  return bytes;
}

// Takes the whole array by its size, not as a C string, so that the terminator and what follows it
// are part of the comparison.
std::string Bytes(const std::array<char, kBufferSize>& buffer) {
  return std::string(buffer.data(), buffer.size());
}

// The picture's first three bytes, or zeros if it holds fewer. An empty picture therefore looks
// like a black one here; tests that expect no picture ask Empty() instead.
std::array<unsigned char, 3> FirstPixel(const p::TPicture& picture) {
  const auto& pixels = picture.Pixels();
  if (pixels.size() < 3) return {0, 0, 0};
  return {pixels[0], pixels[1], pixels[2]};
}

// The plainest host: it assigns the end, no arrival or failure event, and
// its buffers hold a sentinel where nothing was written.
class HiloCycle : public testsupport::CgiHost {
 protected:
  // Set in the constructor, before SetUp and any Start. With these two events unassigned, tests of
  // this fixture watch the buffers, the picture and the end count.
  HiloCycle() { handlers_ = {.arrival = false, .failure = false}; }

  void SetUp() override {
    CgiHost::SetUp();
    // Must come before the thread starts: several tests take a changed first byte as the sign that
    // the hand-off has run.
    link_.fill(kSentinel);
    alterna_.fill(kSentinel);
  }

  // Gives no value once the thread is gone, which lets a comparison tell "ended" from "alive,
  // nothing downloaded". The locked reference holds the object during the read.
  std::optional<bool> Descargado() const {
    if (auto t = hilo_.Lock()) return t->Descargado.load();
    return std::nullopt;
  }
};

// The hand-off runs inside this thread's pump, so once the predicate sees link_[0] changed, the
// picture and both buffers can be read here without a lock.
TEST_F(HiloCycle, FirstCycleRunsAtOnceAndHandsOff) {
  const std::string gif = Gif(10, 13, 26);
  images_.SetReply("/banner.gif", Reply::Ok(gif, "image/gif"));
  cgi_.SetReply("/cgi", Reply::Ok(BannerReply("http://ads.example/click?id=1",
                                          images_.Url("/banner.gif"), "Visit us")));
  Start(cgi_.Url("/cgi?ip=$remote_addr&site=7"));

  // No go-ahead: the first cycle needs none.
  ASSERT_TRUE(PumpUntil([this] { return link_[0] != kSentinel; }));

  ASSERT_EQ(cgi_.RequestCount(), 1u);
  const auto cgiRequest = cgi_.Requests()[0];
  EXPECT_EQ(cgiRequest.method, "GET");
  EXPECT_EQ(cgiRequest.path, "/cgi");
  // Only the placeholder is replaced by the local address; the rest of the template's query
  // arrives as written.
  EXPECT_EQ(cgiRequest.query, std::string("ip=") + kLocalAddress + "&site=7");
  EXPECT_EQ(cgiRequest.Header("User-Agent").value_or(""), "Quelvaro");

  ASSERT_EQ(images_.RequestCount(), 1u);
  const auto imageRequest = images_.Requests()[0];
  EXPECT_EQ(imageRequest.path, "/banner.gif");
  EXPECT_EQ(imageRequest.Header("User-Agent").value_or(""), "Quelvaro");

  const std::string file = dir_.Read("banner.gif");
  EXPECT_EQ(file.size(), gif.size());
  EXPECT_EQ(file, gif);
  // Makes sure the image really holds the bytes that a text-mode file would alter or stop at: the
  // colour 10, 13, 26 supplies line feed, carriage return and 0x1A. Without them the equality
  // above would prove less.
  for (char c : {'\0', '\n', '\r', '\x1A'}) {
    EXPECT_NE(file.find(c), std::string::npos) << "byte " << int(c);
  }
  EXPECT_EQ(picture_.Width(), 1);
  EXPECT_EQ(picture_.Height(), 1);
  EXPECT_EQ(FirstPixel(picture_), (std::array<unsigned char, 3>{10, 13, 26}));
  // The zero is appended to a std::string because a plain literal converted to one would end at
  // its first zero and lose the terminator.
  EXPECT_EQ(Bytes(link_), Expected(std::string("http://ads.example/click?id=1") + '\0'));
  // The alternate text is handed over with a line end the reply does not contain; the link gets
  // none.
  EXPECT_EQ(Bytes(alterna_), Expected(std::string("Visit us\r\n") + '\0'));
  EXPECT_EQ(Descargado(), std::optional<bool>(true));
  EXPECT_EQ(ended_, 0);
}

// The CGI template is the host's: its credentials go to the CGI. The image
// address is the reply's: credentials it names are never sent.
TEST_F(HiloCycle, TheTemplatesCredentialsGoToTheCgiAndNoneWithTheImage) {
  const auto withCredentials = [](const std::string& url, const std::string& credentials) {
    return "http://" + credentials + "@" + url.substr(std::string("http://").size());
  };
  images_.SetReply("/banner.gif", Reply::Ok(Gif(10, 13, 26), "image/gif"));
  cgi_.SetReply("/cgi", Reply::Ok(BannerReply("L", withCredentials(images_.Url("/banner.gif"), "ads:theirs"), "A")));
  Start(withCredentials(cgi_.Url("/cgi?ip=$remote_addr"), "user:secret"));
  ASSERT_TRUE(PumpUntil([this] { return link_[0] != kSentinel; }));
  ASSERT_EQ(cgi_.RequestCount(), 1u);
  EXPECT_EQ(cgi_.Requests()[0].Header("Authorization"), std::optional<std::string>("Basic dXNlcjpzZWNyZXQ="));
  ASSERT_EQ(images_.RequestCount(), 1u);
  // The header must be absent altogether. The image address names a pair of its own, different
  // from the template's, and neither may go out.
  EXPECT_FALSE(images_.Requests()[0].Header("Authorization").has_value());
  EXPECT_EQ(FirstPixel(picture_), (std::array<unsigned char, 3>{10, 13, 26}));
}

TEST_F(HiloCycle, PlainConstructorStartsAtOnce) {
  images_.SetReply("/i.gif", Reply::Ok(Gif(10, 13, 26), "image/gif"));
  cgi_.SetReply("/cgi", Reply::Ok(BannerReply("L", images_.Url("/i.gif"), "A")));
  // This thread cannot end before its first hand-off, which needs this
  // thread's pump, so the reference may be taken after the constructor.
  auto* started = new THilo(&picture_, cgi_.Url("/cgi"), imageFile_.string(), 0, link_, alterna_);
  hilo_ = started->Ref<THilo>();
  // Neither settings nor events are given on this path, so the hand-off shows only in the buffers
  // and the picture.
  ASSERT_TRUE(PumpUntil([this] { return alterna_[0] != kSentinel; }));
  EXPECT_EQ(Bytes(link_), Expected(std::string("L") + '\0'));
  EXPECT_EQ(Bytes(alterna_), Expected(std::string("A\r\n") + '\0'));
  EXPECT_EQ(FirstPixel(picture_), (std::array<unsigned char, 3>{10, 13, 26}));
}

// Both ways of making the thread must throw before anything runs. The live count is compared with
// its earlier value, not with zero, so the test does not depend on other threads being gone.
TEST_F(HiloCycle, ANullPictureIsRefusedBeforeTheThreadStarts) {
  cgi_.SetReply("/cgi", Reply::Ok(BannerReply("L", images_.Url("/i.gif"), "A")));
  const int liveBefore = p::Application->LiveThreadCount();
  EXPECT_THROW(THilo::Crear(nullptr, cgi_.Url("/cgi"), imageFile_.string(), 0, link_, alterna_),
               p::Exception);
  EXPECT_THROW(new THilo(nullptr, cgi_.Url("/cgi"), imageFile_.string(), 0, link_, alterna_), p::Exception);
  EXPECT_EQ(p::Application->LiveThreadCount(), liveBefore);
  EXPECT_EQ(cgi_.RequestCount(), 0u);
  EXPECT_EQ(link_[0], kSentinel);
}

// `target` is the path and query of the CGI template; `query` is what the server must receive
// after the placeholder has been filled in.
struct AddressCase {
  const char* name;
  std::string target;
  std::string query;
};

// GoogleTest finds this function by its parameter type and prints the case by name. Otherwise it
// would dump the struct's raw bytes, pointers included. The other case structs below have one for
// the same reason.
void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

class HiloAddress : public HiloCycle, public testing::WithParamInterface<AddressCase> {};

TEST_P(HiloAddress, ReachesServer) {
  images_.SetReply("/i.gif", Reply::Ok(Gif(1, 2, 3), "image/gif"));
  // A default reply is enough here because the server does not need to know the path; only the
  // query that arrives is checked.
  cgi_.SetDefaultReply(Reply::Ok(BannerReply("L", images_.Url("/i.gif"), "A")));
  Start(cgi_.Url(GetParam().target));
  ASSERT_TRUE(RunCycle());
  ASSERT_EQ(cgi_.RequestCount(), 1u);
  EXPECT_EQ(cgi_.Requests()[0].query, GetParam().query);
}

INSTANTIATE_TEST_SUITE_P(
    Templates, HiloAddress,
    testing::Values(AddressCase{"Placeholder", "/cgi?ip=$remote_addr", "ip=10.20.30.40"},
                    AddressCase{"TwoPlaceholders", "/cgi?a=$remote_addr&b=$remote_addr",
                                "a=10.20.30.40&b=$remote_addr"},
                    AddressCase{"NoPlaceholderUnchanged", "/cgi?fixed=1", "fixed=1"}),
    [](const testing::TestParamInfo<AddressCase>& param) { return std::string(param.param.name); });

// Replies of several sizes, read in pieces and joined: the banner stands at
// the very end, so a piece lost or doubled changes the values.
struct ReplySizeCase {
  const char* name;
  // Size of the whole reply body in bytes, filler and banner together.
  std::size_t size;
  bool chunked;
  // Used with `chunked`; the cases sent whole leave it at 0.
  std::size_t chunkSize;
};

void PrintTo(const ReplySizeCase& c, std::ostream* out) { *out << c.name; }

class HiloReplySize : public HiloCycle, public testing::WithParamInterface<ReplySizeCase> {};

TEST_P(HiloReplySize, IsReadWhole) {
  const ReplySizeCase& c = GetParam();
  const std::string gif = Gif(200, 100, 50, 20000);  // a body of many pieces too
  images_.SetReply("/big.gif", Reply::Ok(gif, "image/gif"));
  const std::string banner = BannerReply("http://l/" + std::to_string(c.size), images_.Url("/big.gif"),
                                    "alt " + std::to_string(c.size));
  // The subtraction below is unsigned: a banner longer than the wanted size would wrap round and
  // ask Filler for an enormous text. This stops the test first.
  ASSERT_LT(banner.size(), c.size);
  // The filler takes whatever the banner leaves, so the body is exactly c.size bytes long and its
  // last byte belongs to the banner.
  Reply reply = Reply::Ok(Filler(c.size - banner.size()) + banner);
  reply.chunked = c.chunked;
  reply.chunkSize = c.chunkSize;
  cgi_.SetReply("/cgi", reply);

  Start(cgi_.Url("/cgi"));
  ASSERT_TRUE(RunCycle());
  EXPECT_EQ(Bytes(link_), Expected("http://l/" + std::to_string(c.size) + '\0'));
  EXPECT_EQ(Bytes(alterna_), Expected("alt " + std::to_string(c.size) + "\r\n" + '\0'));
  EXPECT_EQ(dir_.Read("banner.gif"), gif);
  EXPECT_EQ(FirstPixel(picture_), (std::array<unsigned char, 3>{200, 100, 50}));
}

// The sizes stand around the reading piece of 1024 bytes: one byte short, exactly full, one byte
// over, and two full pieces with nothing left. OddChunks sends 4099 bytes in chunks of 1021, four
// full ones and a last of 15, so chunk ends and piece ends do not coincide.
INSTANTIATE_TEST_SUITE_P(Sizes, HiloReplySize,
                         testing::Values(ReplySizeCase{"Below1024", 1000, false, 0},
                                         ReplySizeCase{"Exactly1023", 1023, false, 0},
                                         ReplySizeCase{"Exactly1024", 1024, false, 0},
                                         ReplySizeCase{"Exactly1025", 1025, false, 0},
                                         ReplySizeCase{"ExactlyTwoPieces", 2048, false, 0},
                                         ReplySizeCase{"SeveralPieces", 5000, false, 0},
                                         ReplySizeCase{"SmallChunks", 5000, true, 100},
                                         ReplySizeCase{"OddChunks", 4099, true, 1021},
                                         ReplySizeCase{"Long", 70000, true, 4096}),
                         [](const testing::TestParamInfo<ReplySizeCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(HiloCycle, MarkersAcrossPieceBoundariesAreFound) {
  images_.SetReply("/i.gif", Reply::Ok(Gif(1, 2, 3), "image/gif"));
  // Each opening marker starts a few bytes before a multiple of 1024.
  std::string reply = Filler(1020) + "<A HREF=\"http://split/link\">";
  // Filling up to a total of 2045 puts the ten-byte image marker at 2045 to 2054, across the
  // boundary at 2048. The link marker above starts at 1020 and crosses 1024 likewise. The lengths
  // are taken from the text built so far, so the image address may have any port.
  reply += Filler(2045 - reply.size()) + "<IMG SRC=\"" + images_.Url("/i.gif") + "\"";
  // The ALT marker starts at 3070 and crosses 3072. The filler before it contains closing angle
  // brackets, so the attribute must be found even though the image tag seems to have ended.
  reply += Filler(3070 - reply.size()) + " ALT=\"split alt\"" + Filler(500);
  cgi_.SetReply("/cgi", Reply::Ok(reply));
  Start(cgi_.Url("/cgi"));
  ASSERT_TRUE(RunCycle());
  EXPECT_EQ(Bytes(link_), Expected(std::string("http://split/link") + '\0'));
  EXPECT_EQ(Bytes(alterna_), Expected(std::string("split alt\r\n") + '\0'));
  EXPECT_EQ(images_.RequestCount(), 1u);
}

TEST_F(HiloCycle, ReplyCutPartWayIsParsedAsRead) {
  images_.SetReply("/i.gif", Reply::Ok(Gif(1, 2, 3), "image/gif"));
  const std::string banner = BannerReply("cut-link", images_.Url("/i.gif"), "cut alt");
  // The connection is cut 100 bytes after the banner, so all three values have arrived although
  // the reply has not. The cycle must go on with what was read and not count it as a failure.
  cgi_.SetReply("/cgi", Reply::Cut(banner + Filler(20000), banner.size() + 100));
  Start(cgi_.Url("/cgi"));
  ASSERT_TRUE(RunCycle());
  EXPECT_EQ(Bytes(link_), Expected(std::string("cut-link") + '\0'));
  EXPECT_EQ(Bytes(alterna_), Expected(std::string("cut alt\r\n") + '\0'));
}

TEST_F(HiloCycle, EmptyReplyHandsOverErrorText) {
  // The file is already there: the image address "#ERROR" cannot be opened.
  dir_.Write("banner.gif", Gif(7, 8, 9));
  // With nothing to parse, link, image address and alternate text all become "#ERROR". The cycle
  // still reaches its hand-off because the file written above can be loaded.
  cgi_.SetReply("/cgi", Reply::Ok(""));
  Start(cgi_.Url("/cgi"));
  ASSERT_TRUE(RunCycle());
  EXPECT_EQ(Bytes(link_), Expected(std::string("#ERROR") + '\0'));
  EXPECT_EQ(Bytes(alterna_), Expected(std::string("#ERROR\r\n") + '\0'));
  EXPECT_EQ(FirstPixel(picture_), (std::array<unsigned char, 3>{7, 8, 9}));
  // The picture shown came from the file the test wrote; this thread has downloaded nothing.
  EXPECT_EQ(Descargado(), std::optional<bool>(false));
}

TEST_F(HiloCycle, UnreachableCgiKeepsTheLastFields) {
  images_.SetReply("/i.gif", Reply::Ok(Gif(10, 13, 26), "image/gif"));
  cgi_.SetReply("/cgi", Reply::Ok(BannerReply("L1", images_.Url("/i.gif"), "A1")));
  Start(cgi_.Url("/cgi"));
  ASSERT_TRUE(RunCycle());
  ASSERT_EQ(Bytes(alterna_), Expected(std::string("A1\r\n") + '\0'));

  cgi_.Stop();
  // Another colour at the same address, so the file and the picture show whether the image was
  // fetched again or merely loaded again.
  const std::string second = Gif(200, 100, 50);
  images_.SetReply("/i.gif", Reply::Ok(second, "image/gif"));
  // The second hand-off is expected to bring the same texts as the first. Without refilling, old
  // bytes left in place would pass for new ones.
  link_.fill(kSentinel);
  alterna_.fill(kSentinel);
  ASSERT_TRUE(RunCycle());

  // The held image address was fetched again and everything handed over
  // anew; the alternate text carries no second line end.
  EXPECT_EQ(images_.RequestCount(), 2u);
  EXPECT_EQ(dir_.Read("banner.gif"), second);
  EXPECT_EQ(FirstPixel(picture_), (std::array<unsigned char, 3>{200, 100, 50}));
  EXPECT_EQ(Bytes(link_), Expected(std::string("L1") + '\0'));
  EXPECT_EQ(Bytes(alterna_), Expected(std::string("A1\r\n") + '\0'));
}

TEST_F(HiloCycle, UnopenableImageLeavesFileAndDescargado) {
  const std::string gif = Gif(10, 13, 26);
  images_.SetReply("/i.gif", Reply::Ok(gif, "image/gif"));
  cgi_.SetReply("/cgi", Reply::Ok(BannerReply("L1", images_.Url("/i.gif"), "A1")));
  Start(cgi_.Url("/cgi"));
  ASSERT_TRUE(RunCycle());
  ASSERT_EQ(Descargado(), std::optional<bool>(true));

  // The CGI answers with new fields, but nothing listens at the image address. The link and text
  // must change while the picture is loaded again from the file of the first cycle.
  cgi_.SetReply("/cgi", Reply::Ok(BannerReply("L2", testsupport::ClosedPortUrl("/i.gif"), "A2")));
  ASSERT_TRUE(RunCycle());
  EXPECT_EQ(images_.RequestCount(), 1u);
  EXPECT_EQ(dir_.Read("banner.gif"), gif);
  EXPECT_EQ(FirstPixel(picture_), (std::array<unsigned char, 3>{10, 13, 26}));
  EXPECT_EQ(Bytes(link_), Expected(std::string("L2") + '\0'));
  EXPECT_EQ(Bytes(alterna_), Expected(std::string("A2\r\n") + '\0'));
  // The flag is not taken back by a later download that fails: it was set in the first cycle and
  // stays set.
  EXPECT_EQ(Descargado(), std::optional<bool>(true));
}

TEST_F(HiloCycle, NoDownloadYetLeavesDescargadoFalse) {
  const std::string existing = Gif(30, 40, 50);
  dir_.Write("banner.gif", existing);
  cgi_.SetReply("/cgi", Reply::Ok(BannerReply("L", testsupport::ClosedPortUrl("/i.gif"), "A")));
  Start(cgi_.Url("/cgi"));
  ASSERT_TRUE(RunCycle());
  // The file was there before the thread, so a picture is handed over without any download;
  // compare the previous test, where an earlier cycle had set the flag.
  EXPECT_EQ(Descargado(), std::optional<bool>(false));
  EXPECT_EQ(dir_.Read("banner.gif"), existing);
  EXPECT_EQ(FirstPixel(picture_), (std::array<unsigned char, 3>{30, 40, 50}));
  EXPECT_EQ(Bytes(link_), Expected(std::string("L") + '\0'));
}

TEST_F(HiloCycle, FirstCycleWithoutFileEndsBeforeTheHandOff) {
  cgi_.SetReply("/cgi", Reply::Ok(BannerReply("L", testsupport::ClosedPortUrl("/i.gif"), "A")));
  Start(cgi_.Url("/cgi"));
  // It ends on the thread, where the missing file is decoded, but the
  // object lives until its end has been reported through this thread's pump.
  const p::TObject* self = hilo_.Lock().get();
  // The reference that gave this address has already been released. The pointer serves only for
  // the comparison with the sender of the end event and is not dereferenced.
  ASSERT_NE(self, nullptr);
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(ended_, 1);
  EXPECT_EQ(endedSender_, self);
  // Not even a terminator was written: the buffers are as SetUp left them.
  EXPECT_EQ(Bytes(link_), Expected(""));
  EXPECT_EQ(Bytes(alterna_), Expected(""));
  EXPECT_TRUE(picture_.Empty());
  // An image address that cannot be opened must not leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(imageFile_));
}

TEST_F(HiloCycle, FileThatCannotBeCreatedEndsTheThread) {
  // Changed before Start, which hands the path to the thread. The directory does not exist, so
  // creating the file fails.
  imageFile_ = dir_.File("no-such-dir/banner.gif").string();
  images_.SetReply("/i.gif", Reply::Ok(Gif(1, 2, 3), "image/gif"));
  cgi_.SetReply("/cgi", Reply::Ok(BannerReply("L", images_.Url("/i.gif"), "A")));
  Start(cgi_.Url("/cgi"));
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(ended_, 1);
  // The image was already requested when the file failed to open: the address is opened before the
  // file is created.
  EXPECT_EQ(images_.RequestCount(), 1u);
  EXPECT_EQ(Bytes(link_), Expected(""));
  EXPECT_TRUE(picture_.Empty());
}

// A second cycle whose image address answers with something the picture
// cannot load: the file receives it and the thread ends, the picture and
// buffers keeping the first hand-off.
struct BadImageCase {
  const char* name;
  Reply reply;
  // What the image file must hold after the failed cycle.
  std::string file;
};

void PrintTo(const BadImageCase& c, std::ostream* out) { *out << c.name; }

class HiloBadImage : public HiloCycle, public testing::WithParamInterface<BadImageCase> {};

TEST_P(HiloBadImage, EndsKeepingTheLastHandOff) {
  images_.SetReply("/i.gif", Reply::Ok(Gif(10, 13, 26), "image/gif"));
  cgi_.SetReply("/cgi", Reply::Ok(BannerReply("L1", images_.Url("/i.gif"), "A1")));
  Start(cgi_.Url("/cgi"));
  ASSERT_TRUE(RunCycle());

  // The replies are exchanged between two cycles, while the thread waits for its go-ahead, so the
  // first cycle is sure to have used the good ones.
  images_.SetReply("/i.gif", GetParam().reply);
  cgi_.SetReply("/cgi", Reply::Ok(BannerReply("L2", images_.Url("/i.gif"), "A2")));
  // The go-ahead is given alone and the end awaited, since this cycle brings no hand-off to wait
  // for.
  GoAhead();
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(ended_, 1);
  EXPECT_EQ(dir_.Read("banner.gif"), GetParam().file);
  EXPECT_EQ(FirstPixel(picture_), (std::array<unsigned char, 3>{10, 13, 26}));
  EXPECT_EQ(Bytes(link_), Expected(std::string("L1") + '\0'));
  EXPECT_EQ(Bytes(alterna_), Expected(std::string("A1\r\n") + '\0'));
}

// Whatever body arrives goes into the file: the text of a 404 page, nothing at all, or the 5000
// bytes received of 20000. It is loading the picture from that file that ends the thread.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HiloBadImage,
    testing::Values(BadImageCase{"ErrorPage", Reply::Status(404, "<html>not found</html>"),
                                 "<html>not found</html>"},
                    BadImageCase{"EmptyBody", Reply::Ok("", "image/gif"), ""},
                    BadImageCase{"CutPartWay", Reply::Cut(std::string(20000, 'x'), 5000),
                                 std::string(5000, 'x')}),
    [](const testing::TestParamInfo<BadImageCase>& param) {
      return std::string(param.param.name);
    });

// The host's buffers as the hand-off fills them, cut to their sizes.
struct HandOffCase {
  const char* name;
  std::string link;
  std::string alt;
  bool withAlt;  // false: the image tag has no ALT attribute
  // The sizes of the spans given to the thread, which may be smaller than the arrays behind them.
  // The byte strings below include the terminator where one fits.
  std::size_t linkSize;
  std::size_t altSize;
  std::string linkBytes;
  std::string altBytes;
};

void PrintTo(const HandOffCase& c, std::ostream* out) { *out << c.name; }

class HiloHandOff : public HiloCycle, public testing::WithParamInterface<HandOffCase> {};

TEST_P(HiloHandOff, WritesBuffersByteByByte) {
  const HandOffCase& c = GetParam();
  images_.SetReply("/i.gif", Reply::Ok(Gif(1, 2, 3), "image/gif"));
  std::string reply = "<A HREF=\"" + c.link + "\"><IMG SRC=\"" + images_.Url("/i.gif") + "\"";
  if (c.withAlt) reply += " ALT=\"" + c.alt + "\"";
  reply += "></A>";
  cgi_.SetReply("/cgi", Reply::Ok(reply));
  // The spans cover only the front of the arrays, while the checks compare the arrays whole. One
  // byte written past a span would replace a sentinel and be noticed.
  StartWith(picture_, std::span<char>(link_.data(), c.linkSize),
            std::span<char>(alterna_.data(), c.altSize), cgi_.Url("/cgi"));
  ASSERT_TRUE(RunCycle());
  EXPECT_EQ(Bytes(link_), Expected(c.linkBytes));
  EXPECT_EQ(Bytes(alterna_), Expected(c.altBytes));
}

using namespace std::string_literals;

// The s suffix keeps the zeros inside the literals. ExactFit: 11 characters and a zero fill 12
// bytes, as do 9 characters, the line end and a zero. Cut: the text gives way to the line end, so
// 6 bytes hold "Alt", the line end and the zero. Tiny: 2 bytes hold only the carriage return and
// the zero. A buffer of size 0 is left alone, and a missing ALT differs from an empty one.
INSTANTIATE_TEST_SUITE_P(
    Buffers, HiloHandOff,
    testing::Values(HandOffCase{"Fit", "http://link", "Alternate", true, 64, 64, "http://link\0"s,
                                "Alternate\r\n\0"s},
                    HandOffCase{"ExactFit", "http://link", "Alternate", true, 12, 12,
                                "http://link\0"s, "Alternate\r\n\0"s},
                    HandOffCase{"Cut", "http://link", "Alternate", true, 5, 6, "http\0"s,
                                "Alt\r\n\0"s},
                    HandOffCase{"Tiny", "http://link", "Alternate", true, 1, 2, "\0"s, "\r\0"s},
                    HandOffCase{"Nothing", "http://link", "Alternate", true, 0, 0, "", ""},
                    HandOffCase{"EmptyValues", "", "", true, 64, 64, "\0"s, "\r\n\0"s},
                    HandOffCase{"MissingAlt", "http://link", "", false, 64, 64, "http://link\0"s,
                                "#ERROR\r\n\0"s},
                    HandOffCase{"Cp1252Kept", "http://x/\xF1", "Ni\xF1o \x80", true, 64, 64,
                                "http://x/\xF1\0"s, "Ni\xF1o \x80\r\n\0"s}),
    [](const testing::TestParamInfo<HandOffCase>& param) { return std::string(param.param.name); });

// A go-ahead given during the first cycle or during its pause is lost: the
// thread clears the flag after the pause and waits; a go-ahead given then
// starts the next cycle.
struct GoAheadCase {
  const char* name;
  // The pause after the hand-off, in milliseconds.
  int intervalo;
  bool duringPause;  // else during the cycle, before the hand-off
};

void PrintTo(const GoAheadCase& c, std::ostream* out) { *out << c.name; }

class HiloGoAhead : public HiloCycle, public testing::WithParamInterface<GoAheadCase> {};

TEST_P(HiloGoAhead, EarlyGoAheadIsOverwritten) {
  const GoAheadCase& c = GetParam();
  images_.SetReply("/i.gif", Reply::Ok(Gif(1, 2, 3), "image/gif"));
  cgi_.SetReply("/cgi", Reply::Ok(BannerReply("L1", images_.Url("/i.gif"), "A1")));
  Start(cgi_.Url("/cgi"), c.intervalo);
  // Nothing has been pumped since Start, so the hand-off cannot have run yet and this go-ahead
  // surely falls before it.
  if (!c.duringPause) GoAhead();
  // The pause starts after the hand-off, which comes after the last look
  // that still saw the sentinel: the pause cannot end before that look
  // plus the pause.
  auto beforeHandOff = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] {
    if (link_[0] != kSentinel) return true;
    beforeHandOff = std::chrono::steady_clock::now();
    return false;
  }));
  if (c.duringPause) {
    // Well inside the pause, not at its very start, where the worker may
    // still be on its way from the hand-off.
    const auto inThePause = beforeHandOff + std::chrono::milliseconds(c.intervalo / 4);
    // Serves as a timed wait that keeps handling the queue. With a pause of 1500 ms it ends 375 ms
    // after the last look before the hand-off.
    ASSERT_TRUE(PumpUntil([&] { return std::chrono::steady_clock::now() >= inThePause; }));
    GoAhead();
    // The clock is read after the go-ahead was given: if it is still short of the earliest
    // possible end of the pause, the go-ahead fell inside it. On a slow machine that cannot be
    // known, so the test is skipped and does not fail.
    if (std::chrono::steady_clock::now() >= beforeHandOff + std::chrono::milliseconds(c.intervalo)) {
      GTEST_SKIP() << "the go-ahead came too late to be sure it fell in the pause";
    }
  }
  ASSERT_TRUE(PumpUntil([&] { return Waiting(); }));
  // The thread is back to waiting after a single request to either server, so the early go-ahead
  // started no cycle.
  EXPECT_EQ(cgi_.RequestCount(), 1u);
  EXPECT_EQ(images_.RequestCount(), 1u);

  cgi_.SetReply("/cgi", Reply::Ok(BannerReply("L2", images_.Url("/i.gif"), "A2")));
  GoAhead();
  // The link goes from "L1" to "L2", so its second character tells the new hand-off from the old.
  ASSERT_TRUE(PumpUntil([this] { return link_[1] == '2'; }));
  EXPECT_EQ(cgi_.RequestCount(), 2u);
  EXPECT_EQ(Bytes(alterna_), Expected(std::string("A2\r\n") + '\0'));
}

// Only DuringPause has to hit a time window, hence its longer pause: from the quarter mark, 1125
// ms remain in which to give the go-ahead.
INSTANTIATE_TEST_SUITE_P(Moments, HiloGoAhead,
                         testing::Values(GoAheadCase{"DuringCycleNoPause", 0, false},
                                         GoAheadCase{"DuringCycleWithPause", 300, false},
                                         GoAheadCase{"DuringPause", 1500, true}),
                         [](const testing::TestParamInfo<GoAheadCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(HiloCycle, NegativePauseIsTakenAsNone) {
  images_.SetReply("/i.gif", Reply::Ok(Gif(1, 2, 3), "image/gif"));
  cgi_.SetReply("/cgi", Reply::Ok(BannerReply("L", images_.Url("/i.gif"), "A")));
  Start(cgi_.Url("/cgi"), -1);
  ASSERT_TRUE(RunCycle());
  // The pause comes after the hand-off, so it is the second cycle that shows the thread got past
  // it.
  ASSERT_TRUE(RunCycle());
  EXPECT_EQ(cgi_.RequestCount(), 2u);
}

TEST_F(HiloCycle, TerminateDoesNotStopTheCycle) {
  images_.SetReply("/i.gif", Reply::Ok(Gif(1, 2, 3), "image/gif"));
  cgi_.SetReply("/cgi", Reply::Ok(BannerReply("L", images_.Url("/i.gif"), "A")));
  Start(cgi_.Url("/cgi"));
  ASSERT_TRUE(RunCycle());
  if (auto t = hilo_.Lock()) t->Terminate();
  // Two cycles follow Terminate, so the loop has come round again with the request made, and the
  // end event has still not been raised.
  ASSERT_TRUE(RunCycle());
  ASSERT_TRUE(RunCycle());
  EXPECT_EQ(cgi_.RequestCount(), 3u);
  EXPECT_EQ(ended_, 0);
}

TEST_F(HiloCycle, ManyCyclesRunOneGoAheadEach) {
  images_.SetReply("/i.gif", Reply::Ok(Gif(1, 2, 3), "image/gif"));
  const std::string image = images_.Url("/i.gif");
  // The handler stays in cgi_, which outlives this test's local variables, so it holds a share of
  // the counter and a copy of the address. The counter is atomic because the server may call the
  // handler from another thread.
  auto served = std::make_shared<std::atomic<int>>(0);
  cgi_.SetHandler("/cgi", [served, image](const testsupport::RecordedRequest&) {
    return Reply::Ok(BannerReply("L" + std::to_string(++*served), image, "A"));
  });
  Start(cgi_.Url("/cgi"));
  for (int cycle = 1; cycle <= 10; ++cycle) {
    ASSERT_TRUE(RunCycle()) << "cycle " << cycle;
    // Exactly one request for one go-ahead: an extra cycle would put the count ahead of the loop.
    EXPECT_EQ(cgi_.RequestCount(), static_cast<std::size_t>(cycle));
    EXPECT_EQ(Bytes(link_), Expected("L" + std::to_string(cycle) + '\0'));
  }
}

}  // namespace
}  // namespace vercano

namespace vercano {
namespace {

// The CGI thread's automatic refresh: cycles without Repetir, never sooner
// than the pause, and none while the host says the picture is not shown.
class HiloRefresh : public HiloCycle {
 protected:
  void Serve() {
    images_.SetReply("/banner.gif", Reply::Ok(Gif(1, 2, 3), "image/gif"));
    cgi_.SetHandler("/cgi", [this](const testsupport::RecordedRequest&) {
      {
        // The times are written by the handler and read by the test, hence the lock. The inner
        // block releases it before the reply is built.
        const std::lock_guard guard(lock_);
        asked_.push_back(std::chrono::steady_clock::now());
      }
      return Reply::Ok(BannerReply("http://ads.example/", images_.Url("/banner.gif"), "A"));
    });
  }
  // Both times are in milliseconds. The pause is an argument of the thread, while the refresh goes
  // in through the settings.
  void StartRefreshing(int intervalo, int refresco) {
    TAjustesHilo ajustes;
    ajustes.Refresco = refresco;
    Start(cgi_.Url("/cgi"), intervalo, ajustes);
  }
  // Returns a copy, so callers can look through the times without holding the lock while requests
  // keep coming.
  std::vector<std::chrono::steady_clock::time_point> Asked() {
    const std::lock_guard guard(lock_);
    return asked_;
  }
  std::mutex lock_;
  std::vector<std::chrono::steady_clock::time_point> asked_;
};

TEST_F(HiloRefresh, CyclesComeWithoutRepetirNeverBeforeThePause) {
  struct Case {
    int intervalo;
    int refresco;
    // The larger of the two times: with a pause of 150 and a refresh of 40, the refresh falls due
    // within the pause and has to wait for its end. No upper bound is checked, since a busy
    // machine may delay a cycle.
    int lowerBound;
  };
  for (const Case& c : {Case{0, 60, 60}, Case{150, 40, 150}}) {
    SCOPED_TRACE("pause " + std::to_string(c.intervalo) + " ms, refresh " + std::to_string(c.refresco) + " ms");
    // Needed in both rounds, because the first one ends with an unloadable reply at the image
    // address.
    Serve();
    StartRefreshing(c.intervalo, c.refresco);
    // Four requests give three intervals to measure; no go-ahead is given for any of them.
    ASSERT_TRUE(PumpUntil([&] { return Asked().size() >= 4; }));
    const auto asked = Asked();
    for (std::size_t i = 1; i < asked.size(); ++i)
      EXPECT_GE(asked[i] - asked[i - 1], std::chrono::milliseconds(c.lowerBound)) << "request " << i;
    // A picture that cannot be loaded ends the thread at its next
    // (refreshed) cycle, with both servers still there.
    images_.SetReply("/banner.gif", Reply::Ok("not an image", "image/gif"));
    ASSERT_TRUE(PumpUntil([this] { return !Alive(); }));
    // The first round's thread has ended, so no request can add to the list after it is cleared,
    // and the second round measures only its own times.
    const std::lock_guard guard(lock_);
    asked_.clear();
  }
}

TEST_F(HiloRefresh, NoneWhileThePictureIsNotShown) {
  Serve();
  StartRefreshing(0, 50);
  if (auto t = hilo_.Lock()) t->SetVisible(false);
  // The first cycle runs even though the picture is not shown; being hidden holds back only the
  // refreshes after it.
  ASSERT_TRUE(PumpUntil([&] { return Waiting() && Asked().size() == 1; }));
  // 400 ms is room for eight refreshes of 50 ms, so a single one that slipped through would raise
  // the count.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  PumpUntil([&] { return std::chrono::steady_clock::now() >= until; });
  EXPECT_EQ(Asked().size(), 1u);
  if (auto t = hilo_.Lock()) t->SetVisible(true);
  // Showing the picture again is enough to resume, without a go-ahead. A failure here does not
  // leave the test, so the steps that end the thread still run.
  EXPECT_TRUE(PumpUntil([&] { return Asked().size() >= 2; }));
  images_.SetReply("/banner.gif", Reply::Ok("not an image", "image/gif"));
  EXPECT_TRUE(PumpUntil([this] { return !Alive(); }));
}

}  // namespace
}  // namespace vercano
