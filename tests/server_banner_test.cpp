// The banner server: reading a banner directory (and refusing bad ones with
// the file, line and fault), what each endpoint answers, the request log,
// the sample banners, and the CGI answer read by the CGI banner thread's
// own extraction and by a running CGI banner thread.
#include <ostream>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "banner_server.h"
#include "support/TempDir.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Graphics.h"

namespace vercano {
namespace {

namespace fs = std::filesystem;
namespace p = platform;
using testsupport::PumpUntil;
using testsupport::TempDir;
using tools::Banner;
using tools::BannerDirectoryError;
using tools::BannerServer;
using tools::LoadBannerDirectory;

// Stand-in image bytes; the server never decodes them.
const std::string kPng = "\x89PNG\r\n\x1a\nfirst";
const std::string kGif = "GIF89a-second\0\r\n\x1a-bytes";

std::string ErrorOf(const fs::path& directory) {
  try {
    LoadBannerDirectory(directory);
  } catch (const BannerDirectoryError& error) {
    return error.what();
  }
  return "";
}

// C0 controls, DEL, CSI as UTF-8 writes it, and a byte from 0x80 to 0x9F
// right after an ASCII one (where no UTF-8 character can have it).
bool HasControlBytes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto before = i > 0 ? static_cast<unsigned char>(text[i - 1]) : 0;
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f && before < 0x80)) return true;
  }
  return text.find("\xc2\x9b") != std::string_view::npos;
}

struct BadDirectory {
  const char* name;
  std::string list;  // banners.txt; "-" for none
  std::map<std::string, std::string> images;
  std::vector<std::string> expected;  // parts of the message
  // Symbolic links in the directory: name -> target. A target starting
  // with '/' is taken under the test's directory, which also holds
  // outside.png, next to the banner directory.
  std::map<std::string, std::string> links = {};
  // Hard links made in the directory: name -> existing file, under the
  // test's directory.
  std::map<std::string, std::string> hardLinks = {};
  // Named in test listings by its case name, not by its bytes.
  friend void PrintTo(const BadDirectory& c, std::ostream* os) { *os << c.name; }
};

class BannerDirectoryFaults : public testing::TestWithParam<BadDirectory> {};

TEST_P(BannerDirectoryFaults, AreRefusedNamingFileLineAndFault) {
  const BadDirectory& c = GetParam();
  TempDir dir;
  dir.Write("outside.png", kPng);
  const fs::path banners = dir.Path() / "banners";
  fs::create_directory(banners);
  if (c.list != "-") dir.Write("banners/banners.txt", c.list);
  for (const auto& [name, bytes] : c.images) dir.Write("banners/" + name, bytes);
  for (const auto& [name, target] : c.links) {
    fs::create_symlink(target.front() == '/' ? dir.Path() / target.substr(1) : fs::path(target), banners / name);
  }
  for (const auto& [name, existing] : c.hardLinks) fs::create_hard_link(dir.Path() / existing, banners / name);
  const std::string message = ErrorOf(banners);
  ASSERT_FALSE(message.empty()) << "the directory was accepted";
  EXPECT_NE(message.find((banners / "banners.txt").string()), std::string::npos) << message;
  for (const std::string& part : c.expected) EXPECT_NE(message.find(part), std::string::npos) << message;
  // The message prints as one plain line whatever the list held.
  EXPECT_FALSE(HasControlBytes(message)) << message;
}

const std::map<std::string, std::string> kOneImage{{"a.png", kPng}};

INSTANTIATE_TEST_SUITE_P(
    Cases, BannerDirectoryFaults,
    testing::Values(
        BadDirectory{"NoList", "-", kOneImage, {"missing banner list"}},
        BadDirectory{"TwoFields", "# c\na.png|http://x/a|A\n\na.png|http://x/b\n", kOneImage,
                     {"banners.txt:4:", "expected image|link|alternate text", "2 field"}},
        BadDirectory{"OneField", "a.png\n", kOneImage, {"banners.txt:1:", "1 field"}},
        BadDirectory{"MissingImage", "a.png|http://x/a|A\ngone.gif|http://x/b|B\n", kOneImage,
                     {"banners.txt:2:", "gone.gif", "is missing"}},
        BadDirectory{"EmptyImage", "e.png|http://x/a|A\n", {{"e.png", ""}},
                     {"banners.txt:1:", "e.png", "empty"}},
        BadDirectory{"PathInName", "../a.png|http://x/a|A\n", kOneImage, {"banners.txt:1:", "letters, digits"}},
        BadDirectory{"UnknownType", "a.tiff|http://x/a|A\n", {{"a.tiff", "II*"}},
                     {"banners.txt:1:", "a.tiff", ".png, .gif, .jpg, .jpeg or .bmp"}},
        BadDirectory{"EmptyImageName", " |http://x/a|A\n", kOneImage, {"banners.txt:1:", "empty image name"}},
        BadDirectory{"EmptyLink", "a.png| |A\n", kOneImage, {"banners.txt:1:", "empty link"}},
        BadDirectory{"BlankInLink", "a.png|http://x/a b|A\n", kOneImage, {"banners.txt:1:", "blank"}},
        BadDirectory{"QuoteInLink", "a.png|http://x/\"a|A\n", kOneImage, {"banners.txt:1:", "link"}},
        BadDirectory{"QuoteInAlternate", "a.png|http://x/a|say \"hi\"\n", kOneImage,
                     {"banners.txt:1:", "double quote"}},
        BadDirectory{"ControlInAlternate", std::string("a.png|http://x/a|bell\x07\n"), kOneImage,
                     {"banners.txt:1:", "control character"}},
        BadDirectory{"EmptyAlternate", "a.png|http://x/a|\n", kOneImage, {"banners.txt:1:", "empty alternate text"}},
        BadDirectory{"ControlInLink", "a.png|http://x/\x1b[31m|A\n", kOneImage,
                     {"banners.txt:1:", "control character", "http://x/\\x1b[31m"}},
        BadDirectory{"C1ControlInLink", "a.png|http://x/\xc2\x9b""31m|A\n", kOneImage,
                     {"banners.txt:1:", "http://x/\\xc2\\x9b31m", "control character"}},
        BadDirectory{"FileLink", "a.png|file:///etc/passwd|A\n", kOneImage,
                     {"banners.txt:1:", "file:///etc/passwd", "not an http:// or https:// address"}},
        BadDirectory{"ScriptLink", "a.png|javascript:alert(1)|A\n", kOneImage,
                     {"banners.txt:1:", "not an http:// or https:// address"}},
        BadDirectory{"SshLink", "a.png|ssh://x/|A\n", kOneImage, {"banners.txt:1:", "not an http:// or https://"}},
        BadDirectory{"SchemeWithoutHost", "a.png|http:///a|A\n", kOneImage,
                     {"banners.txt:1:", "not an http:// or https://"}},
        BadDirectory{"RelativeLink", "a.png|/a|A\n", kOneImage, {"banners.txt:1:", "not an http:// or https://"}},
        BadDirectory{"ImageLinkedOutside", "# list\na.png|http://x/a|A\n", {}, {"banners.txt:2:", "a.png",
                     "symbolic link that leads outside the banner directory", "outside.png"},
                     {{"a.png", "../outside.png"}}},
        BadDirectory{"ImageLinkedOutsideByFullPath", "a.png|http://x/a|A\n", {}, {"banners.txt:1:", "a.png",
                     "outside the banner directory"}, {{"a.png", "/outside.png"}}},
        BadDirectory{"ImageLinkedThroughInside", "a.png|http://x/a|A\n", {},
                     {"banners.txt:1:", "a.png", "outside the banner directory"},
                     {{"a.png", "b.png"}, {"b.png", "../outside.png"}}},
        BadDirectory{"ImageLinkDangling", "a.png|http://x/a|A\n", {}, {"banners.txt:1:", "a.png", "is missing"},
                     {{"a.png", "nowhere.png"}}},
        BadDirectory{"ImageHardLinkedFromOutside", "# list\na.png|http://x/a|A\n", {},
                     {"banners.txt:2:", "a.png", "is a hard link", "2 names"}, {}, {{"a.png", "outside.png"}}},
        BadDirectory{"ImageLinkedToAHardLink", "a.png|http://x/a|A\n", {},
                     {"banners.txt:1:", "a.png", "is a hard link"}, {{"a.png", "b.png"}}, {{"b.png", "outside.png"}}},
        BadDirectory{"NoBanner", "# only a comment\n\n   \n", kOneImage, {"lists no banner"}}),
    [](const testing::TestParamInfo<BadDirectory>& param) { return std::string(param.param.name); });

TEST(BannerDirectory, ImagesLinkedInsideTheDirectoryAreRead) {
  TempDir dir;
  dir.Write("real/banners/pictures/a.png", kPng);
  dir.Write("real/banners/b.gif", kGif);
  dir.Write("real/banners/banners.txt", "a.png|https://x/a|A\nb2.gif|HTTP://x/b|B\n");
  fs::create_symlink("pictures/a.png", dir.Path() / "real/banners/a.png");
  fs::create_symlink(dir.Path() / "real/banners/b.gif", dir.Path() / "real/banners/b2.gif");
  // The directory itself may be reached through a link.
  fs::create_directory_symlink("real/banners", dir.Path() / "banners");
  const std::vector<Banner> banners = LoadBannerDirectory(dir.Path() / "banners");
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[0].bytes, kPng);
  EXPECT_EQ(banners[1].bytes, kGif);
  EXPECT_EQ(banners[1].link, "HTTP://x/b");
}

TEST(BannerDirectory, MissingDirectoryIsNamed) {
  TempDir dir;
  const std::string message = ErrorOf(dir.Path() / "nowhere");
  EXPECT_NE(message.find("no such banner directory"), std::string::npos) << message;
  EXPECT_NE(message.find((dir.Path() / "nowhere").string()), std::string::npos) << message;
}

TEST(BannerDirectory, ReadsLinesInOrderTrimmedWithTheirImages) {
  TempDir dir;
  dir.Write("one.png", kPng);
  dir.Write("Two_2.GIF", kGif);
  dir.Write("banners.txt",
            "# comment\r\n"
            "\r\n"
            "  one.png | http://example.com/1 |  Uno: el primero  \r\n"
            "   # indented comment\n"
            "Two_2.GIF|https://example.org/2?a=b&c=d|Dos | con barra\n");
  const std::vector<Banner> banners = LoadBannerDirectory(dir.Path());
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[0].image, "one.png");
  EXPECT_EQ(banners[0].link, "http://example.com/1");
  EXPECT_EQ(banners[0].alternate, "Uno: el primero");
  EXPECT_EQ(banners[0].contentType, "image/png");
  EXPECT_EQ(banners[0].bytes, kPng);
  EXPECT_EQ(banners[1].image, "Two_2.GIF");
  EXPECT_EQ(banners[1].link, "https://example.org/2?a=b&c=d");
  EXPECT_EQ(banners[1].alternate, "Dos | con barra");
  EXPECT_EQ(banners[1].contentType, "image/gif");
  EXPECT_EQ(banners[1].bytes, kGif);
}

// A server on a directory of three banners, with its log lines kept.
class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("a.png", kPng);
    dir_.Write("b.gif", kGif);
    dir_.Write("c.jpg", "\xff\xd8\xff-jpeg");
    dir_.Write("banners.txt",
               "a.png|http://example.com/a|Banner A\n"
               "b.gif|http://example.com/b|Banner B\n"
               "c.jpg|http://example.com/c|Banner C\n");
    BannerServer::Options options;
    options.banners = dir_.Path();
    options.log = [this](const std::string& line) {
      const std::lock_guard guard(logLock_);
      log_.push_back(line);
    };
    server_ = std::make_unique<BannerServer>(options);
    server_->Start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  }

  std::string Get(const std::string& target, int expectedStatus = 200) {
    const auto res = client_->Get(target.c_str());
    EXPECT_TRUE(res) << target;
    if (!res) return "";
    EXPECT_EQ(res->status, expectedStatus) << target;
    return res->body;
  }

  std::string Tag(char which) const {
    const std::string base = server_->BaseUrl();
    const std::string ext = which == 'a' ? "png" : which == 'b' ? "gif" : "jpg";
    const std::string upper(1, static_cast<char>(which - 'a' + 'A'));
    return std::string("<A HREF=\"http://example.com/") + which + "\"><IMG SRC=\"" + base + "/images/" + which +
           "." + ext + "\" ALT=\"Banner " + upper + "\"></A>";
  }

  std::vector<std::string> Log() {
    const std::lock_guard guard(logLock_);
    return log_;
  }

  TempDir dir_;
  std::mutex logLock_;
  std::vector<std::string> log_;
  std::unique_ptr<BannerServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ServerTest, ListensOnTheLoopbackPortItWasGiven) {
  EXPECT_GT(server_->Port(), 0);
  EXPECT_EQ(server_->BaseUrl(), "http://127.0.0.1:" + std::to_string(server_->Port()));
  EXPECT_EQ(server_->CgiTemplate(), server_->BaseUrl() + "/cgi-bin/banner?ip=$remote_addr");
}

TEST_F(ServerTest, CgiAnswersTheNextBannerTagAndWrapsAround) {
  const char expected[] = {'a', 'b', 'c', 'a', 'b'};
  for (char which : expected) EXPECT_EQ(Get("/cgi-bin/banner?ip=10.0.0.1"), Tag(which));
}

TEST_F(ServerTest, PageAndCgiRotateIndependently) {
  EXPECT_EQ(Get("/cgi-bin/banner?ip=1.2.3.4"), Tag('a'));
  EXPECT_EQ(Get("/cgi-bin/banner?ip=1.2.3.4"), Tag('b'));
  EXPECT_EQ(Get("/banner"), Tag('a'));
  EXPECT_EQ(Get("/cgi-bin/banner?ip=1.2.3.4"), Tag('c'));
  EXPECT_EQ(Get("/banner"), Tag('b'));
}

TEST_F(ServerTest, RotatingAnswersAreNotCached) {
  for (const char* target : {"/banner", "/cgi-bin/banner?ip=1"}) {
    const auto res = client_->Get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << target;
  }
}

TEST_F(ServerTest, ImagesComeByteForByteWithTheirType) {
  const struct {
    const char* target;
    std::string bytes;
    const char* type;
  } cases[] = {{"/images/a.png", kPng, "image/png"},
               {"/images/b.gif", kGif, "image/gif"},
               {"/images/c.jpg", "\xff\xd8\xff-jpeg", "image/jpeg"}};
  for (const auto& c : cases) {
    const auto res = client_->Get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, 200) << c.target;
    EXPECT_EQ(res->body, c.bytes) << c.target;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.target;
  }
}

TEST_F(ServerTest, OnlyListedImagesAreServed) {
  dir_.Write("secret.png", kPng);
  for (const char* target : {"/images/secret.png", "/images/banners.txt", "/images/..%2Fbanners.txt",
                             "/images/", "/banners.txt"}) {
    const auto res = client_->Get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 404) << target;
  }
}

TEST_F(ServerTest, ImageAddressFollowsTheHostTheClientUsed) {
  httplib::Headers named{{"Host", "banners.test:8080"}};
  EXPECT_EQ(client_->Get("/cgi-bin/banner?ip=1", named)->body,
            "<A HREF=\"http://example.com/a\"><IMG SRC=\"http://banners.test:8080/images/a.png\" ALT=\"Banner A\"></A>");
  // A Host header that would break the tag is not used.
  httplib::Headers hostile{{"Host", "x\"><script>"}};
  EXPECT_EQ(client_->Get("/cgi-bin/banner?ip=1", hostile)->body, Tag('b'));
}

TEST_F(ServerTest, LogsOneLinePerRequestWithPathQueryAndAgent) {
  httplib::Headers agent{{"User-Agent", "Quelvaro"}};
  ASSERT_TRUE(client_->Get("/cgi-bin/banner?ip=192.168.7.9", agent));
  ASSERT_TRUE(client_->Get("/images/nothing.png"));
  // The logger runs after the answer is sent: wait for both lines.
  ASSERT_TRUE(PumpUntil([this] { return Log().size() >= 2; }));
  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("GET /cgi-bin/banner"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("query=\"ip=192.168.7.9\""), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("agent=\"Quelvaro\""), std::string::npos) << log[0];
  EXPECT_NE(log[0].find(" 200"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("/images/nothing.png"), std::string::npos) << log[1];
  EXPECT_NE(log[1].find(" 404"), std::string::npos) << log[1];
  // A time stamp first: 2024-01-31T12:34:56.789Z
  ASSERT_GE(log[0].size(), 24u);
  EXPECT_EQ(log[0][4], '-');
  EXPECT_EQ(log[0][10], 'T');
  EXPECT_EQ(log[0][23], 'Z');
}

// Range requests: one range is answered as asked; several get the whole
// image, so the answer is never larger than the file.
struct RangeCase {
  const char* name;
  std::string range;
  int status;
  std::string body;
  friend void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }
};

std::string ManyRanges(int count) {
  std::string header = "bytes=0-";
  for (int i = 1; i < count; ++i) header += ",0-";
  return header;
}

class ServerRanges : public ServerTest, public testing::WithParamInterface<RangeCase> {};

TEST_P(ServerRanges, NeverAnswerMoreThanTheFile) {
  const RangeCase& c = GetParam();
  const auto res = client_->Get("/images/a.png", httplib::Headers{{"Range", c.range}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, c.status);
  EXPECT_EQ(res->body, c.body);
  EXPECT_LE(res->body.size(), kPng.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerRanges,
    testing::Values(RangeCase{"OneRange", "bytes=0-3", 206, kPng.substr(0, 4)},
                    RangeCase{"OneOpenRange", "bytes=8-", 206, kPng.substr(8)},
                    RangeCase{"TwoRanges", "bytes=0-1,4-5", 200, kPng},
                    RangeCase{"FiveHundredWholeRanges", ManyRanges(500), 200, kPng},
                    RangeCase{"FiveHundredOneByteRanges", "bytes=0-0" + ManyRanges(500).substr(8), 200, kPng}),
    [](const testing::TestParamInfo<RangeCase>& param) { return std::string(param.param.name); });

// What a client sent, as the server's log line shows it: control bytes
// written as \xHH, so the line cannot move the cursor or end early.
TEST_F(ServerTest, LogLinesShowControlBytesEscaped) {
  const struct {
    const char* target;
    std::string agent;
    const char* shown;
  } cases[] = {
      {"/images/%1b%5b2J.png", "plain", "/images/\\x1b[2J.png"},
      {"/cgi-bin/banner?ip=%0d%0aforged%20line", "plain", "query=\"ip=%0d%0aforged%20line\""},
      {"/banner", "agent\x1b]0;title\x07" "end", "agent=\"agent\\x1b]0;title\\x07end\""},
      {"/banner", "c1\xc2\x9b""31m", "agent=\"c1\\xc2\\x9b31m\""},
      {"/images/%c2%9b31m.png", "plain", "/images/\\xc2\\x9b31m.png"},
      {"/banner", "quote\"back\\slash", "agent=\"quote\\x22back\\x5cslash\""},
      // 0x80..0x9F bytes of no UTF-8 character: an 8-bit terminal takes
      // 0x9B for CSI.
      {"/banner", "raw\x9b""31m", "agent=\"raw\\x9b31m\""},
      {"/banner", "cut\xe2\x9b", "agent=\"cut\xe2\\x9b\""},
      {"/banner", "overlong\xc1\x9b", "agent=\"overlong\xc1\\x9b\""},
      {"/images/%9b31m.png", "plain", "/images/\\x9b31m.png"},
      // Well-formed UTF-8 passes whole, a 0x9B inside a character too.
      {"/banner", "caf\xc3\xa9 \xe2\x9b\x94", "agent=\"caf\xc3\xa9 \xe2\x9b\x94\""},
  };
  for (const auto& c : cases) {
    const std::size_t before = Log().size();
    ASSERT_TRUE(client_->Get(c.target, httplib::Headers{{"User-Agent", c.agent}})) << c.target;
    ASSERT_TRUE(PumpUntil([&] { return Log().size() > before; })) << c.target;
    const std::string line = Log().back();
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    EXPECT_FALSE(HasControlBytes(line)) << line;
  }
}

// An address with a password that a client names shows it as ***.
TEST_F(ServerTest, LogLinesHidePasswords) {
  const struct {
    const char* target;
    const char* agent;
    const char* shown;
  } cases[] = {
      {"/cgi-bin/banner?next=http://user:secret@example.com/x", "plain",
       "query=\"next=http://user:***@example.com/x\""},
      {"/banner", "bot (+https://bot:pw@example.com/about)", "agent=\"bot (+https://bot:***@example.com/about)\""},
  };
  for (const auto& c : cases) {
    const std::size_t before = Log().size();
    ASSERT_TRUE(client_->Get(c.target, httplib::Headers{{"User-Agent", c.agent}})) << c.target;
    ASSERT_TRUE(PumpUntil([&] { return Log().size() > before; })) << c.target;
    const std::string line = Log().back();
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find(":pw@"), std::string::npos) << line;
  }
}

TEST_F(ServerTest, StopEndsServing) {
  server_->Stop();
  httplib::Client late("127.0.0.1", server_->Port());
  late.set_connection_timeout(2);
  EXPECT_FALSE(late.Get("/banner"));
  server_->Stop();  // again: nothing happens
}

TEST(Server, TakenPortIsRefused) {
  BannerServer first(BannerServer::Options{});
  BannerServer::Options same;
  same.port = first.Port();
  EXPECT_THROW(BannerServer second(same), std::runtime_error);
}

TEST(Server, BadDirectoryIsRefusedBeforeListening) {
  TempDir dir;
  BannerServer::Options options;
  options.banners = dir.Path();
  EXPECT_THROW(BannerServer server(options), BannerDirectoryError);
}

// The banners that ship with the package.
TEST(SampleBanners, FourFormatsAllOfBannerSize) {
  const std::vector<Banner> banners = LoadBannerDirectory(tools::DefaultBannerDirectory());
  ASSERT_GE(banners.size(), 4u);
  std::set<std::string> types;
  for (const Banner& banner : banners) {
    types.insert(banner.contentType);
    EXPECT_FALSE(banner.link.empty());
    EXPECT_FALSE(banner.alternate.empty());
    for (unsigned char c : banner.alternate) EXPECT_LT(c, 0x80) << banner.alternate;
    p::TPicture picture;
    ASSERT_NO_THROW(picture.LoadFromFile((tools::DefaultBannerDirectory() / banner.image).string())) << banner.image;
    EXPECT_EQ(picture.Width(), 468) << banner.image;
    EXPECT_EQ(picture.Height(), 60) << banner.image;
  }
  EXPECT_EQ(types, (std::set<std::string>{"image/png", "image/gif", "image/jpeg", "image/bmp"}));
}

// The server's CGI answer as the CGI banner thread reads it.
TEST(CgiAnswer, YieldsEachBannersFieldsThroughTheThreadsExtraction) {
  BannerServer server(BannerServer::Options{});
  server.Start();
  httplib::Client client("127.0.0.1", server.Port());
  for (const Banner& banner : server.Banners()) {
    const auto reply = client.Get("/cgi-bin/banner?ip=127.0.0.1");
    ASSERT_TRUE(reply);
    const p::AnsiString image = THilo::SacarImagen(reply->body);
    EXPECT_EQ(THilo::SacarLink(reply->body), banner.link);
    EXPECT_EQ(image, server.BaseUrl() + "/images/" + banner.image);
    EXPECT_EQ(THilo::SacarAlterna(reply->body), banner.alternate);
    // The address it found fetches the image itself.
    const std::string prefix = server.BaseUrl();
    ASSERT_EQ(image.rfind(prefix, 0), 0u) << image;
    const auto picture = client.Get(image.substr(prefix.size()).c_str());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->body, banner.bytes) << banner.image;
  }
}

// A CGI banner thread on the server, as a host runs it: the first banner
// comes by itself; the go-ahead after the pause brings the next.
class ThreadOnServer : public testing::Test {
 protected:
  void SetUp() override {
    BannerServer::Options options;
    options.log = [this](const std::string& line) {
      const std::lock_guard guard(logLock_);
      log_.push_back(line);
    };
    server_ = std::make_unique<BannerServer>(options);
    server_->Start();
  }

  void TearDown() override {
    if (!hilo_.Alive()) return;
    // With no server and no image file the next hand-off fails and the
    // thread ends.
    server_->Stop();
    fs::remove(imageFile_);
    EXPECT_TRUE(PumpUntil([this] {
      if (auto t = hilo_.Lock()) t->Repetir = true;  // repeated: one in a pause is lost
      return !hilo_.Alive();
    })) << "the thread did not end";
  }

  // True after a new hand-off; empties the buffers to notice the next one.
  bool TakeHandoff() {
    if (alterna_[0] == '\0') return false;
    link = link_.data();
    alterna = alterna_.data();
    link_[0] = alterna_[0] = '\0';
    return true;
  }

  std::vector<std::string> Log() {
    const std::lock_guard guard(logLock_);
    return log_;
  }

  std::unique_ptr<BannerServer> server_;
  std::mutex logLock_;
  std::vector<std::string> log_;
  TempDir dir_;
  std::string imageFile_ = dir_.File("banner-image").string();
  p::TPicture picture_;
  std::array<char, 512> link_{};
  std::array<char, 512> alterna_{};
  p::TThreadRef<THilo> hilo_;
  std::string link;
  std::string alterna;
};

TEST_F(ThreadOnServer, ShowsTheBannersInTurn) {
  hilo_ = THilo::Crear(&picture_, server_->CgiTemplate(), imageFile_, 0, std::span(link_), std::span(alterna_));
  const std::vector<Banner>& banners = server_->Banners();
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(PumpUntil([this] {
      if (TakeHandoff()) return true;
      // The go-ahead, given again whenever the thread has cleared it: one
      // given before its pause has run out is lost, so none is counted twice.
      if (auto t = hilo_.Lock(); t && !t->Repetir) t->Repetir = true;
      return false;
    })) << "no hand-off " << i + 1;
    EXPECT_EQ(link, banners[i].link);
    EXPECT_EQ(alterna, banners[i].alternate + "\r\n");
    EXPECT_EQ(picture_.Width(), 468);
    EXPECT_EQ(picture_.Height(), 60);
  }
  // The server logs a request once its reply is sent, which may be after
  // the hand-off it fed.
  const auto cgiRequests = [this] {
    std::size_t count = 0;
    for (const std::string& line : Log()) count += line.find("/cgi-bin/banner") != std::string::npos;
    return count;
  };
  EXPECT_TRUE(PumpUntil([&] { return cgiRequests() >= 2; })) << "only " << cgiRequests();
  const std::string query = "query=\"ip=" + THilo::LocalIP() + "\"";
  for (const std::string& line : Log()) {
    EXPECT_NE(line.find("agent=\"Quelvaro\""), std::string::npos) << line;
    if (line.find("/cgi-bin/banner") != std::string::npos) {
      EXPECT_NE(line.find(query), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace vercano
