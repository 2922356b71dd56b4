// The text steps of the CGI banner thread: taking the banner's fields out of
// a CGI reply, building the CGI address, and writing the host's buffers.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vercano/Hilo.h"
#include "vercano/platform/SysUtils.h"

namespace vercano {
namespace {

using platform::AnsiString;
using namespace std::string_literals;

// What an extraction gives when its opening or closing marker is missing. An attribute that is
// present but empty gives an empty string instead, as the EmptyValues row shows.
const std::string kError = "#ERROR";

// Shared by the three parameterised suites, so each case struct needs a name field. GoogleTest
// accepts only letters, digits and underscores in these names, and they must be unique within a
// suite.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// One reply and the three fields expected from it. The fields are looked for independently, so a
// row can expect an error for one and a value for the others.
struct ExtractionCase {
  const char* name;
  std::string reply;
  std::string link;
  std::string image;
  std::string alternate;
};

void PrintTo(const ExtractionCase& c, std::ostream* out) { *out << c.name; }

// Gives exactly size bytes: whole pieces are added until there are enough, then the rest is cut
// off, so Filler(5) is "<P cl". The near misses matter: the tab in the IMG tag and the unquoted
// alt must not match. A real marker in here would be found before the banner's and break the long
// rows.
std::string Filler(std::size_t size) {
  // Text with tags, quotes and blanks but none of the opening markers.
  static const std::string piece =
      "<P class=\"c\">Some text, <B>bold</B> &amp; <I title=\"t\">more</I> href=\"x\" "
      "<IMG\tSRC=\"t\"> alt=x src=\"y\"</P>\r\n";
  std::string text;
  while (text.size() < size) text += piece;
  text.resize(size);
  return text;
}

// The link holds "&amp;" and the rows expect it back unchanged, so the extraction must not decode
// entities.
const std::string kBanner =
    R"(<A HREF="http://ads.example/click?id=7&amp;z=1"><IMG SRC="http://ads.example/b/7.gif" ALT="Visit us today"></A>)";

// The rows pin down how literal the search is. Letter case is ignored but blanks are not: a second
// blank after IMG, or a tab before ALT, is no match. A link ends at a quote followed by ">", so an
// attribute after HREF becomes part of it, while image and alternate text end at the first quote.
// ALT need not belong to an IMG tag: NoImageTag takes it from a SPAN.
std::vector<ExtractionCase> ExtractionCases() {
  // In BannerAcross32767 the banner starts at offset 32760, so its nine-character link marker
  // covers offsets 32760 to 32768 and straddles 32767. Rows with a zero byte need the s suffix,
  // since a plain literal would end at that byte.
  return {
      {"PlainBanner", kBanner, "http://ads.example/click?id=7&amp;z=1",
       "http://ads.example/b/7.gif", "Visit us today"},
      {"TextInFront",
       "<HTML><HEAD><TITLE>Banner</TITLE></HEAD><BODY bgcolor=\"#FFFFFF\" text=\"black\">"
       "<DIV id=\"box\"><SPAN class=\"x\">\r\n" +
           kBanner + "</DIV></BODY></HTML>",
       "http://ads.example/click?id=7&amp;z=1", "http://ads.example/b/7.gif", "Visit us today"},
      {"LowerCaseKeepsValueCase",
       R"(<a href="Http://Ads/Click"><img src="Img/B.GIF" alt="Hola Mundo"></a>)",
       "Http://Ads/Click", "Img/B.GIF", "Hola Mundo"},
      {"MixedCase", R"(<A hReF="L"><iMg SrC="I" aLt="T"></a>)", "L", "I", "T"},
      {"NoImageTag", R"(<A HREF="L"><SPAN ALT="T">x</SPAN></A>)", "L", kError, "T"},
      {"NoAnchorTag", R"(<IMG SRC="I" ALT="T">)", kError, "I", "T"},
      {"NoAltAttribute", R"(<A HREF="L"><IMG SRC="I"></A>)", "L", "I", kError},
      {"AltBeforeSrc", R"(<A HREF="L"><IMG ALT="T" SRC="I"></A>)", "L", kError, "T"},
      {"OtherAttributeBeforeSrc", R"(<A HREF="L"><IMG BORDER="0" SRC="I" ALT="T"></A>)", "L",
       kError, "T"},
      {"TwoBlanksAfterImg", R"(<A HREF="L"><IMG  SRC="I" ALT="T"></A>)", "L", kError, "T"},
      {"AltWithoutBlankInFront", R"(<A HREF="L"><IMG SRC="I"ALT="T"></A>)", "L", "I", kError},
      {"AltAfterTab", "<A HREF=\"L\"><IMG SRC=\"I\"\tALT=\"T\"></A>", "L", "I", kError},
      {"AltAfterLineEnd", "<A HREF=\"L\"><IMG SRC=\"I\"\r\nALT=\"T\"></A>", "L", "I", kError},
      {"ImageBeforeAnchor", R"(<IMG SRC="I" ALT="T"><A HREF="L">here</A>)", "L", "I", "T"},
      {"AttributeAfterHref", R"(<A HREF="L" TARGET="_blank"><IMG SRC="I" ALT="T"></A>)",
       "L\" TARGET=\"_blank", "I", "T"},
      {"LinkStartsWithGreaterThan", R"(<A HREF=">L"><IMG SRC="I" ALT="T"></A>)", ">L", "I", "T"},
      {"QuoteInsideLink", R"(<A HREF="a"b"><IMG SRC="I" ALT="T"></A>)", "a\"b", "I", "T"},
      {"AltNeverClosed", R"(<A HREF="L"><IMG SRC="I"> ALT="no end)", "L", "I", kError},
      {"ImageNeverClosed", R"(<A HREF="L"> <IMG SRC="no end)", "L", kError, kError},
      {"LinkNeverClosed", R"(<IMG SRC="I" ALT="T"><A HREF="L" no end)", kError, "I", "T"},
      {"LinkMarkerEndsReply", "text <A HREF=\"", kError, kError, kError},
      {"ImageMarkerEndsReply", "<A HREF=\"L\">x<IMG SRC=\"", "L", kError, kError},
      {"AltMarkerEndsReply", "<A HREF=\"L\"><IMG SRC=\"I\" ALT=\"", "L", "I", kError},
      {"PartialMarkerAtEnd", "<A HREF=\"L\"><IMG SRC=\"I\" AL", "L", "I", kError},
      {"EmptyReply", "", kError, kError, kError},
      {"RepeatedMarkersFirstCounts",
       R"(<A HREF="L1"><IMG SRC="I1" ALT="T1"></A><A HREF="L2"><IMG SRC="I2" ALT="T2"></A>)", "L1",
       "I1", "T1"},
      {"BrokenMarkersBeforeRealOnes",
       R"(<A HREF=x <A HREF"y" <IMG SRC=z <IMG SRC"w" ALT=v "<A HREF="L"><IMG SRC="I" ALT="T">)",
       "L", "I", "T"},
      {"ReplyStartsWithQuote", R"("<A HREF="L"><IMG SRC="I" ALT="T">)", "L", "I", "T"},
      {"Cp1252BytesKept",
       "<A HREF=\"http://x/ni\xF1o\"><IMG SRC=\"caf\xE9.gif\" ALT=\"Ni\xF1o \x80 \xFF\xE0\"></A>",
       "http://x/ni\xF1o", "caf\xE9.gif", "Ni\xF1o \x80 \xFF\xE0"},
      {"NonAsciiLettersDoNotMatchMarkers", "<\xC1 HREF=\"no\"><\xCDMG SRC=\"no\" \xC1LT=\"no\">",
       kError, kError, kError},
      {"ZeroAndControlBytesKept", "<A HREF=\"a\0b\"><IMG SRC=\"c\x1A\" ALT=\"x\ny\">"s, "a\0b"s,
       "c\x1A", "x\ny"},
      {"EmptyValues", R"(<A HREF=""><IMG SRC="" ALT=""></A>)", "", "", ""},
      {"ValueAtVeryEnd", R"(<IMG SRC="I" ALT="T"><A HREF="L">)", "L", "I", "T"},
      {"BannerAtStartOfLongReply", kBanner + Filler(40000), "http://ads.example/click?id=7&amp;z=1",
       "http://ads.example/b/7.gif", "Visit us today"},
      {"BannerBeyond32767", Filler(40000) + kBanner, "http://ads.example/click?id=7&amp;z=1",
       "http://ads.example/b/7.gif", "Visit us today"},
      {"BannerAcross32767", Filler(32760) + kBanner, "http://ads.example/click?id=7&amp;z=1",
       "http://ads.example/b/7.gif", "Visit us today"},
      {"FieldsSpreadOverLongReply",
       Filler(20000) + "<a href=\"L\">" + Filler(30000) + "<img src=\"I\"" + Filler(50000) +
           " alt=\"T\"",
       "L", "I", "T"},
  };
}

class Extraction : public testing::TestWithParam<ExtractionCase> {};

// All three functions get the same string one after another, so a change made to it by one would
// also upset the next.
TEST_P(Extraction, YieldsEachField) {
  const ExtractionCase& c = GetParam();
  const AnsiString reply = c.reply;
  EXPECT_EQ(THilo::SacarLink(reply), c.link);
  EXPECT_EQ(THilo::SacarImagen(reply), c.image);
  EXPECT_EQ(THilo::SacarAlterna(reply), c.alternate);
  EXPECT_EQ(reply, c.reply);  // the caller's text is left as it was
}

INSTANTIATE_TEST_SUITE_P(Replies, Extraction, testing::ValuesIn(ExtractionCases()),
                         CaseName<ExtractionCase>);

// A template, the address to put in, and the CGI address expected from them.
struct AddressCase {
  const char* name;
  std::string cgiTemplate;
  std::string ip;
  std::string address;
};

void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

class Address : public testing::TestWithParam<AddressCase> {};

TEST_P(Address, ReplacesFirstPlaceholder) {
  const AddressCase& c = GetParam();
  EXPECT_EQ(THilo::DireccionCGI(c.cgiTemplate, c.ip), c.address);
}

// The placeholder stands at the start, in the middle, at the end and alone, where an offset wrong
// by one would show. "abc" is shorter than the twelve-character placeholder, and the cut one lacks
// just its last letter; both must come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Templates, Address,
    testing::Values(
        AddressCase{"InTheMiddle", "http://h/cgi?ip=$remote_addr&x=1", "10.0.0.7",
                    "http://h/cgi?ip=10.0.0.7&x=1"},
        AddressCase{"BeginsWith", "$remote_addr/cgi?x=1", "10.0.0.7", "10.0.0.7/cgi?x=1"},
        AddressCase{"EndsWith", "http://h/cgi?ip=$remote_addr", "192.168.1.20",
                    "http://h/cgi?ip=192.168.1.20"},
        AddressCase{"OnlyThePlaceholder", "$remote_addr", "1.2.3.4", "1.2.3.4"},
        AddressCase{"TwoPlaceholdersFirstOnly", "http://h/?a=$remote_addr&b=$remote_addr",
                    "1.2.3.4", "http://h/?a=1.2.3.4&b=$remote_addr"},
        AddressCase{"UpperCaseNotRecognised", "http://h/cgi?ip=$REMOTE_ADDR", "1.2.3.4",
                    "http://h/cgi?ip=$REMOTE_ADDR"},
        AddressCase{"MixedCaseNotRecognised", "http://h/cgi?ip=$Remote_Addr", "1.2.3.4",
                    "http://h/cgi?ip=$Remote_Addr"},
        AddressCase{"NoneLongTemplateUnchanged", "http://banners.example/cgi-bin/ad.cgi", "1.2.3.4",
                    "http://banners.example/cgi-bin/ad.cgi"},
        AddressCase{"NoneShortTemplateUnchanged", "abc", "1.2.3.4", "abc"},
        AddressCase{"CutPlaceholderUnchanged", "http://h/?ip=$remote_add", "1.2.3.4",
                    "http://h/?ip=$remote_add"},
        AddressCase{"DollarInFront", "http://h/?ip=$$remote_addr", "1.2.3.4",
                    "http://h/?ip=$1.2.3.4"},
        AddressCase{"EmptyIpInsertsNothing", "http://h/?ip=$remote_addr&y", "", "http://h/?ip=&y"}),
    CaseName<AddressCase>);

// The host's buffers: what lies inside the given size is checked byte by
// byte, and the bytes past it must keep the sentinel.
struct BufferCase {
  const char* name;
  bool alternate;  // the alternate-text buffer, else the link buffer
  std::string text;
  // The size passed to the copy function, at most the 64 bytes of the test's own array.
  std::size_t size;
  // Includes the closing zero, hence the s suffix in the rows. Without it the string would stop
  // before that zero, and the sentinel check would then report the terminator as a stray byte.
  std::string written;  // the bytes expected from offset 0
};

void PrintTo(const BufferCase& c, std::ostream* out) { *out << c.name; }

class Buffer : public testing::TestWithParam<BufferCase> {};

TEST_P(Buffer, WritesTextAndEndCutToSize) {
  const BufferCase& c = GetParam();
  // Must not occur in the expected bytes of a row, or a stray write of the same character would go
  // unnoticed.
  constexpr char kSentinel = '~';
  std::array<char, 64> memory;
  memory.fill(kSentinel);
  ASSERT_LE(c.size, memory.size());
  // The span covers only the front of the larger array, so a write past its end lands on sentinels
  // where the test can see it.
  const std::span<char> buffer(memory.data(), c.size);
  if (c.alternate) {
    THilo::CopiarAlterna(buffer, c.text);
  } else {
    THilo::CopiarLink(buffer, c.text);
  }
  ASSERT_LE(c.written.size(), c.size);
  // Built with an explicit length so that zero bytes inside the text and at its end are compared
  // too.
  EXPECT_EQ(std::string(memory.data(), c.written.size()), c.written);
  // Starts right after the expected bytes, not at the given size, so padding counts as an error as
  // well. LinkFits writes 9 of its 20 bytes, and bytes 9 to 63 must all still be sentinels.
  for (std::size_t i = c.written.size(); i < memory.size(); ++i) {
    EXPECT_EQ(memory[i], kSentinel) << "byte " << i << " was written";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Buffer,
    testing::Values(BufferCase{"LinkFits", false, "http://x", 20, "http://x\0"s},
                    BufferCase{"LinkExactFit", false, "http://x", 9, "http://x\0"s},
                    BufferCase{"LinkOneShort", false, "http://x", 8, "http://\0"s},
                    BufferCase{"LinkSizeTwo", false, "http://x", 2, "h\0"s},
                    BufferCase{"LinkSizeOne", false, "http://x", 1, "\0"s},
                    BufferCase{"LinkSizeZero", false, "http://x", 0, ""},
                    BufferCase{"LinkEmpty", false, "", 8, "\0"s},
                    BufferCase{"LinkError", false, "#ERROR", 16, "#ERROR\0"s},
                    BufferCase{"LinkKeepsZeroByte", false, "a\0b"s, 8, "a\0b\0"s},
                    BufferCase{"AltFits", true, "Hola", 20, "Hola\r\n\0"s},
                    BufferCase{"AltExactFit", true, "Hola", 7, "Hola\r\n\0"s},
                    BufferCase{"AltOneShort", true, "Hola", 6, "Hol\r\n\0"s},
                    BufferCase{"AltRoomForLineEndOnly", true, "Hola", 3, "\r\n\0"s},
                    BufferCase{"AltSizeTwo", true, "Hola", 2, "\r\0"s},
                    BufferCase{"AltSizeOne", true, "Hola", 1, "\0"s},
                    BufferCase{"AltSizeZero", true, "Hola", 0, ""},
                    BufferCase{"AltEmpty", true, "", 8, "\r\n\0"s},
                    BufferCase{"AltError", true, "#ERROR", 16, "#ERROR\r\n\0"s},
                    BufferCase{"AltCp1252Bytes", true, "Ni\xF1o\x80", 16, "Ni\xF1o\x80\r\n\0"s}),
    CaseName<BufferCase>);

// The parameterised cases run under the suite name Sizes/Buffer, so this plain test can use Buffer
// without a clash.
TEST(Buffer, RepeatedCopyOfSameTextGivesSameBytes) {
  // The line end goes into the buffer, not onto the text: a second hand-off
  // of the same value writes the same bytes.
  std::array<char, 16> first{};
  // Both arrays start zeroed, so the comparison of all 16 bytes is well defined although only six
  // are expected to be written: three letters, the line end and the zero.
  std::array<char, 16> second{};
  const AnsiString text = "Alt";
  THilo::CopiarAlterna(first, text);
  THilo::CopiarAlterna(second, text);
  EXPECT_EQ(text, "Alt");
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace vercano

namespace vercano {
namespace {

// The extraction done the slow, obvious way: an upper-cased copy of the
// whole reply, searched with std::string::find.
AnsiString Reference(const AnsiString& reply, std::string_view open, std::string_view close) {
  // Positions found in this copy are used on the original, which relies on upper-casing keeping
  // each byte in its place. The value is cut from the original so that its letter case survives.
  const AnsiString upper = platform::AnsiUpperCase(reply);
  const std::size_t start = upper.find(open);
  if (start == AnsiString::npos) return "#ERROR";
  const std::size_t value = start + open.size();
  // Searching from the value's start keeps the quote that ends the opening marker from being taken
  // as the closing one. For <a href="L"> the value starts at 9 and the end is found at 10, giving
  // "L"; an empty value has both at 9.
  const std::size_t end = upper.find(close, value);
  // A later opening marker need not be tried: a closing one after it would also lie after the
  // first and would have been found.
  if (end == AnsiString::npos) return "#ERROR";
  return reply.substr(value, end - value);
}

// The opening markers must be written in upper case here, because Reference looks for them in an
// upper-cased copy. The checks are not fatal, so one bad reply shows which of the three functions
// disagree.
void ExpectSameAsReference(const AnsiString& reply) {
  EXPECT_EQ(THilo::SacarLink(reply), Reference(reply, "<A HREF=\"", "\">")) << reply;
  EXPECT_EQ(THilo::SacarImagen(reply), Reference(reply, "<IMG SRC=\"", "\"")) << reply;
  EXPECT_EQ(THilo::SacarAlterna(reply), Reference(reply, " ALT=\"", "\"")) << reply;
}

TEST(ExtractionPlacement, BannerAtEveryOffsetAndTail) {
  // Long replies are searched in blocks; a marker may stand anywhere in or
  // across a block, or in the few bytes after the last one.
  const std::string banner = R"(<a HREF="L"><Img sRc="I" aLT="T">)";
  // The banner is 33 characters long, so the 800 replies run from 33 to 91 bytes. Its link marker
  // starts at offsets 0 to 39, the image marker at 12 to 51 and the alternate text's at 24 to 63.
  for (std::size_t before = 0; before < 40; ++before) {
    for (std::size_t after = 0; after < 20; ++after) {
      const AnsiString reply = std::string(before, 'x') + banner + std::string(after, 'y');
      // Fatal, so the first bad placement ends the test with its two lengths instead of repeating
      // the failure for hundreds of others.
      ASSERT_EQ(THilo::SacarLink(reply), "L") << before << " " << after;
      ASSERT_EQ(THilo::SacarImagen(reply), "I") << before << " " << after;
      ASSERT_EQ(THilo::SacarAlterna(reply), "T") << before << " " << after;
    }
  }
}

TEST(ExtractionPlacement, AgreesWithPlainSearchOnMixedReplies) {
  // Replies stitched from marker pieces in random letter case, near misses
  // and bytes of every kind, so markers overlap, break off and repeat.
  const std::vector<std::string> pieces = {"<A HREF=\"",
                                           "<a href=\"",
                                           "<A  HREF=\"",
                                           "<IMG SRC=\"",
                                           "<img src=\"",
                                           "<IMG SRC=",
                                           " ALT=\"",
                                           " alt=\"",
                                           "ALT=\"",
                                           "\"",
                                           "\">",
                                           ">",
                                           "=\"",
                                           "F=\"",
                                           "C=\"",
                                           "T=\"",
                                           " ",
                                           "<",
                                           "x",
                                           "\xE9",
                                           "\xC1",
                                           "\x80",
                                           std::string(1, '\0'),
                                           "\r\n",
                                           std::string(17, 'z')};
  // A fixed seed makes a failing round come back on the next run. Another standard library may
  // still build other replies, as the distribution's algorithm is not prescribed.
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    AnsiString reply;
    // Both bounds are included, so empty replies occur as well.
    const int count = std::uniform_int_distribution<int>(0, 24)(random);
    for (int i = 0; i < count; ++i) {
      // A copy, because the change of letter case below must not carry over into the pieces of
      // later rounds.
      std::string piece = pieces[random() % pieces.size()];
      for (char& c : piece) {
        // Adding 32 turns an ASCII capital into its small letter, 'A' (65) into 'a' (97). Bytes
        // from 0x80 up fall outside the range whether char is signed or not, so they stay as they
        // are.
        if (c >= 'A' && c <= 'Z' && random() % 2 == 0) c = static_cast<char>(c + 32);
      }
      reply += piece;
    }
    ExpectSameAsReference(reply);
    // The checks in ExpectSameAsReference do not stop the loop themselves; this ends it at the
    // first reply that differs, which has already been printed.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace vercano
