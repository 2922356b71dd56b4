// Pictures loaded from files: PNG, GIF, JPEG and BMP decoded to RGBA, every
// other format refused whatever the system could decode, the size caps
// checked from the header, and a file that is not a whole image leaves the
// picture as it was. Decoding and moving into the picture are two steps.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/DecoderWatch.h"
#include "support/Images.h"
#include "support/TempDir.h"
#include "vercano/platform/Graphics.h"

namespace {

namespace p = vercano::platform;
using vercano::testsupport::OneBitBmp;
using vercano::testsupport::TempDir;
using vercano::testsupport::Tiff;
using vercano::testsupport::images_detail::LittleEndian;

using Rgba = std::array<std::uint8_t, 4>;

// The colour of sample pixel (x, y): distinct per pixel, exact in
// lossless formats.
Rgba SampleColour(int x, int y, bool withAlpha) {
  return {static_cast<std::uint8_t>(40 * x + 10), static_cast<std::uint8_t>(60 * y + 5),
          static_cast<std::uint8_t>(200 - 30 * x), static_cast<std::uint8_t>(withAlpha ? 50 + 40 * y : 255)};
}

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};

// Writes a width x height sample in format to path with the image library.
void SaveSample(const std::string& path, const char* format, int width, int height,
                bool withAlpha) {
  std::unique_ptr<GdkPixbuf, PixbufUnref> pixbuf(
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, withAlpha, 8, width, height));
  ASSERT_NE(pixbuf, nullptr);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
  const int rowstride = gdk_pixbuf_get_rowstride(pixbuf.get());
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgba colour = SampleColour(x, y, withAlpha);
      for (int c = 0; c < channels; ++c) pixels[y * rowstride + x * channels + c] = colour[c];
    }
  }
  GError* error = nullptr;
  const gboolean saved =
      std::string(format) == "jpeg"
          ? gdk_pixbuf_save(pixbuf.get(), path.c_str(), format, &error, "quality", "100", nullptr)
          : gdk_pixbuf_save(pixbuf.get(), path.c_str(), format, &error, nullptr);
  if (error != nullptr) {
    ADD_FAILURE() << "cannot save " << format << ": " << error->message;
    g_error_free(error);
  }
  ASSERT_TRUE(saved);
}

Rgba PixelAt(const p::TPicture& picture, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * picture.Width() + x) * 4;
  const auto& pixels = picture.Pixels();
  return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

// A 2 x 2 GIF written byte by byte: red, green / blue, white. The image
// data is the LZW code stream clear, 0, 1, 2, 3, end (3, 3, 3, 3, 4 and 4
// bits wide).
const std::vector<unsigned char> kTinyGif = {
    'G', 'I', 'F', '8', '9', 'a',
    0x02, 0x00, 0x02, 0x00,  // 2 x 2
    0x91, 0x00, 0x00,        // a global table of 4 colours
    0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
    0x2C, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00,  // the image
    0x02,                                                        // LZW minimum code size
    0x03, 0x44, 0x34, 0x05, 0x00,                                // one block of data, end
    0x3B,                                                        // trailer
};

std::string Bytes(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class PictureTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(PictureTest, LosslessFormatsGiveTheirExactPixels) {
  struct Case {
    const char* format;
    const char* file;
    bool withAlpha;
  };
  const Case cases[] = {
      {"png", "rgb.png", false},
      {"png", "rgba.png", true},
      {"bmp", "sample.bmp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.File(c.file).string();
    SaveSample(path, c.format, 5, 3, c.withAlpha);  // odd width: padded rows
    p::TPicture picture;
    picture.LoadFromFile(path);
    ASSERT_EQ(picture.Width(), 5);
    ASSERT_EQ(picture.Height(), 3);
    ASSERT_EQ(picture.Pixels().size(), 5u * 3u * 4u);
    EXPECT_FALSE(picture.Empty());
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(PixelAt(picture, x, y), SampleColour(x, y, c.withAlpha)) << x << "," << y;
      }
    }
  }
}

TEST_F(PictureTest, AJpegGivesItsSizeAndColoursCloseToTheOriginal) {
  const std::string path = dir.File("sample.jpg").string();
  SaveSample(path, "jpeg", 5, 3, false);
  p::TPicture picture;
  picture.LoadFromFile(path);
  ASSERT_EQ(picture.Width(), 5);
  ASSERT_EQ(picture.Height(), 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      const Rgba got = PixelAt(picture, x, y);
      const Rgba want = SampleColour(x, y, false);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 48) << x << "," << y << " " << c;
      EXPECT_EQ(got[3], 255);
    }
  }
}

TEST_F(PictureTest, AHandWrittenGifDecodes) {
  const std::string path = dir.Write("tiny.gif", Bytes(kTinyGif)).string();
  p::TPicture picture;
  picture.LoadFromFile(path);
  ASSERT_EQ(picture.Width(), 2);
  ASSERT_EQ(picture.Height(), 2);
  EXPECT_EQ(PixelAt(picture, 0, 0), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(PixelAt(picture, 1, 0), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(PixelAt(picture, 0, 1), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(PixelAt(picture, 1, 1), (Rgba{255, 255, 255, 255}));
}

TEST_F(PictureTest, AFileThatIsNoWholeImageRaisesAndKeepsTheOldPicture) {
  const std::string good = dir.File("good.png").string();
  SaveSample(good, "png", 4, 2, true);
  std::string png = dir.Read("good.png");

  std::string garbage(3000, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 73) ^ 0x5A);
  const std::string gif = Bytes(kTinyGif);
  struct Case {
    const char* file;
    std::string bytes;
  };
  const Case cases[] = {
      {"garbage.png", garbage},
      {"empty.gif", ""},
      {"text.jpg", "<html>not an image</html>"},
      {"half.png", png.substr(0, png.size() / 2)},
      {"headonly.png", png.substr(0, 30)},
      {"cut.gif", gif.substr(0, gif.size() - 6)},  // inside the image data
      {"nodata.gif", gif.substr(0, 35)},           // no image data at all
      // A 54-byte BMP whose header declares 7 x 84 million pixels: refused
      // before the decoder allocates for it.
      {"gigantic.bmp", std::string("\x42\x4d\xae\x00\x00\x00\x00\x7c\x00\x00\x36\x00\x00\x00"
                                   "\x28\x00\x00\x00\x07\x00\x00\x08\x05\x00\x00\x00\x01\x00"
                                   "\x18\x00\x00\x00\x00\x00\x78\x00\x00\x00\x00\x00\x00\x5d"
                                   "\x65\x00\x2d\x81\x72\x04\x00\xff\x00\x00\x00\xff",
                                   54)},
  };
  p::TPicture picture;
  picture.LoadFromFile(good);
  const std::vector<std::uint8_t> before = picture.Pixels();
  ASSERT_EQ(before.size(), 4u * 2u * 4u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.Write(c.file, c.bytes).string();
    EXPECT_THROW(picture.LoadFromFile(path), p::EInvalidGraphic);
    EXPECT_EQ(picture.Width(), 4);
    EXPECT_EQ(picture.Height(), 2);
    EXPECT_EQ(picture.Pixels(), before);
  }
}

TEST_F(PictureTest, AFileThatCannotBeOpenedRaisesAnInputOutputError) {
  p::TPicture picture;
  picture.LoadFromFile(dir.Write("tiny.gif", Bytes(kTinyGif)).string());
  for (const std::string& path : {dir.File("missing.png").string(), dir.Path().string()}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(picture.LoadFromFile(path), p::EInOutError);
    EXPECT_EQ(picture.Width(), 2);
  }
}

// ------------------------------------------------------- samples by hand

std::string BigEndian32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::uint32_t Crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

std::string PngChunk(const std::string& type, const std::string& data) {
  return BigEndian32(static_cast<std::uint32_t>(data.size())) + type + data +
         BigEndian32(Crc32(type + data));
}

// A PNG signature and header declaring width x height RGB pixels, then a
// data chunk that holds no compressed rows: any decoder that gets past the
// header fails on it.
std::string PngHeaderAndBadData(std::uint32_t width, std::uint32_t height) {
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         PngChunk("IHDR",
                  BigEndian32(width) + BigEndian32(height) + std::string("\x08\x02\0\0\0", 5)) +
         PngChunk("IDAT", std::string(64, '\xA5'));
}

// A GIF whose logical screen is width x 1, holding one 1 x 1 image.
std::string WideGif(std::uint32_t width) {
  return "GIF89a" + LittleEndian(width, 2) + LittleEndian(1, 2) + std::string("\x80\0\0", 3) +
         std::string("\x0A\x0D\x1A\0\0\0", 6) + "\x2C" + std::string(4, '\0') +
         LittleEndian(1, 2) + LittleEndian(1, 2) + std::string("\0\x02\x02\x44\x01\0;", 7);
}

const std::string kPpm = std::string("P6\n2 1\n255\n\xFF\0\0\0\0\xFF", 17);
const std::string kXbm =
    "#define b_width 8\n#define b_height 2\nstatic char b_bits[] = {\n   0x55, 0xaa };\n";
// 1 x 1, uncompressed true colour, top-down.
const std::string kTga =
    std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x01\0\x01\0\x18\x20\x1a\x0d\x0a", 21);

bool SystemHasDecoder(const char* name) {
  GSList* formats = gdk_pixbuf_get_formats();
  bool found = false;
  for (GSList* f = formats; f != nullptr; f = f->next) {
    gchar* formatName = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data));
    found = found || std::string(formatName) == name;
    g_free(formatName);
  }
  g_slist_free(formats);
  return found;
}

// Whether the system's image library, asked directly, reads the file.
bool SystemDecodes(const std::string& path) {
  GError* error = nullptr;
  std::unique_ptr<GdkPixbuf, PixbufUnref> pixbuf(gdk_pixbuf_new_from_file(path.c_str(), &error));
  if (error != nullptr) g_error_free(error);
  return pixbuf != nullptr;
}

std::string Message(const std::string& path) {
  p::TPicture picture;
  try {
    picture.LoadFromFile(path);
  } catch (const p::Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

// A picture holding the 4 x 2 sample, for checking that a refusal left it
// alone.
class LoadedPictureTest : public PictureTest {
 protected:
  void SetUp() override {
    const std::string path = dir.File("known.png").string();
    SaveSample(path, "png", 4, 2, true);
    picture.LoadFromFile(path);
    known = picture.Pixels();
    ASSERT_EQ(known.size(), 4u * 2u * 4u);
  }

  void ExpectUnchanged() {
    EXPECT_EQ(picture.Width(), 4);
    EXPECT_EQ(picture.Height(), 2);
    EXPECT_EQ(picture.Pixels(), known);
  }

  p::TPicture picture;
  std::vector<std::uint8_t> known;
};

// ---------------------------------------------------------------- formats

TEST_F(LoadedPictureTest, OnlyPngGifJpegAndBmpAreReadToldByTheirFirstBytes) {
  struct Case {
    const char* file;
    std::string bytes;
    int width;  // 0: refused
    // For a refused image the system could decode: its decoder's name.
    const char* systemFormat = nullptr;
  };
  SaveSample(dir.File("sample.png").string(), "png", 3, 2, false);
  SaveSample(dir.File("sample.jpg").string(), "jpeg", 3, 2, false);
  SaveSample(dir.File("sample.bmp").string(), "bmp", 3, 2, false);
  const std::string png = dir.Read("sample.png");
  const std::string pngEnd = PngChunk("IEND", "");
  ASSERT_TRUE(png.ends_with(pngEnd));
  const Case cases[] = {
      {"banner.png", png, 3},
      {"banner.gif", Bytes(kTinyGif), 2},
      {"banner.jpg", dir.Read("sample.jpg"), 3},
      {"banner.bmp", dir.Read("sample.bmp"), 3},
      // The name says nothing; the first bytes decide.
      {"png-named.gif", png, 3},
      {"banner.svg", vercano::testsupport::Svg(), 0, "svg"},
      {"svg-named.png", vercano::testsupport::Svg(), 0, "svg"},
      {"little-endian.tif", Tiff(false), 0, "tiff"},
      {"big-endian.tif", Tiff(true), 0, "tiff"},
      {"banner.xpm", vercano::testsupport::Xpm(), 0, "xpm"},
      {"banner.ppm", kPpm, 0, "pnm"},
      {"banner.xbm", kXbm, 0, "xbm"},
      {"banner.tga", kTga, 0, "tga"},
      {"text.png", "GIF? PNG? no: plain text\n", 0},
      // Every row there, only the end chunk missing; and cut in the rows.
      {"no-end.png", png.substr(0, png.size() - pngEnd.size()), 0},
      {"cut.png", png.substr(0, png.size() - pngEnd.size() - 10), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.Write(c.file, c.bytes).string();
    if (c.systemFormat != nullptr && SystemHasDecoder(c.systemFormat)) {
      ASSERT_TRUE(SystemDecodes(path)) << "the sample is no image the system can read";
    }
    if (c.width > 0) {
      p::TPicture fresh;
      fresh.LoadFromFile(path);
      EXPECT_EQ(fresh.Width(), c.width);
      continue;
    }
    EXPECT_THROW(picture.LoadFromFile(path), p::EInvalidGraphic);
    ExpectUnchanged();
    if (c.systemFormat != nullptr) {
      EXPECT_NE(Message(path).find("not a PNG, GIF, JPEG or BMP image: " + path), std::string::npos)
          << Message(path);
    }
  }
}

// ------------------------------------------------------------------- caps

// Just at the caps an image is read; just over them it is refused from its
// header, before the decoder makes its pixel buffer.
TEST_F(LoadedPictureTest, SizeCapsAreCheckedBeforeThePixelsAreMade) {
  constexpr int kSide = p::TPictureData::MaxSide;
  static_assert(kSide == 8192 && p::TPictureData::MaxPixels == 16 * 1024 * 1024);
  SaveSample(dir.File("widest.png").string(), "png", kSide, 1, false);
  SaveSample(dir.File("wide.png").string(), "png", kSide + 1, 1, false);
  struct Case {
    const char* file;
    std::string bytes;
    int width, height;  // as declared
    bool accepted;
    // The decoder is a module, whose pixel buffers the watch sees.
    bool watched;
  };
  const Case cases[] = {
      {"widest.png", dir.Read("widest.png"), kSide, 1, true, false},
      {"most.bmp", OneBitBmp(kSide, 2048, true), kSide, 2048, true, true},  // MaxPixels
      {"wide.png", dir.Read("wide.png"), kSide + 1, 1, false, false},
      {"tall.bmp", OneBitBmp(1, kSide + 1, true), 1, kSide + 1, false, true},
      {"wide.gif", WideGif(kSide + 1), kSide + 1, 1, false, true},
      {"square.bmp", OneBitBmp(4097, 4097, true), 4097, 4097, false, true},
      {"header-only.bmp", OneBitBmp(kSide, 2049, false), kSide, 2049, false, true},
      {"bad-rows.png", PngHeaderAndBadData(4097, 4097), 4097, 4097, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.Write(c.file, c.bytes).string();
    const std::int64_t declared = static_cast<std::int64_t>(c.width) * c.height;
    vercano::testsupport::ResetDecoderCalls();
    if (c.accepted) {
      p::TPicture fresh;
      fresh.LoadFromFile(path);
      EXPECT_EQ(fresh.Width(), c.width);
      EXPECT_EQ(fresh.Height(), c.height);
      EXPECT_EQ(fresh.Pixels().size(), static_cast<std::size_t>(declared) * 4);
      // The watch that the refusals rely on sees a module's buffer.
      if (c.watched) {
        EXPECT_EQ(vercano::testsupport::DecoderCallsSoFar().largestBuffer, declared);
      }
      continue;
    }
    try {
      picture.LoadFromFile(path);
      ADD_FAILURE() << "loaded";
    } catch (const p::EInvalidGraphic& e) {
      EXPECT_NE(e.Message().find("too large"), std::string::npos) << e.Message();
    }
    ExpectUnchanged();
    if (c.watched) {
      EXPECT_LT(vercano::testsupport::DecoderCallsSoFar().largestBuffer, declared)
          << "the decoder made the image's pixel buffer";
    }
  }
}

TEST_F(LoadedPictureTest, AFileLongerThanAnyAcceptedImageIsRefusedUnread) {
  // A whole small PNG, then zeros (a sparse file: no disk is used) up to
  // one byte past the bound.
  const std::string path = dir.File("long.png").string();
  SaveSample(path, "png", 3, 2, false);
  ASSERT_EQ(::truncate(path.c_str(), p::TPictureData::MaxFileBytes + 1), 0);
  vercano::testsupport::ResetDecoderCalls();
  try {
    picture.LoadFromFile(path);
    ADD_FAILURE() << "loaded";
  } catch (const p::EInvalidGraphic& e) {
    EXPECT_NE(e.Message().find("longer than"), std::string::npos) << e.Message();
  }
  ExpectUnchanged();
  const auto calls = vercano::testsupport::DecoderCallsSoFar();
  EXPECT_EQ(calls.onUiThread + calls.elsewhere, 0) << "the decoder was given the file";

  ASSERT_EQ(::truncate(path.c_str(), p::TPictureData::MaxFileBytes), 0);
  picture.LoadFromFile(path);  // bytes after the image's end are not looked at
  EXPECT_EQ(picture.Width(), 3);
}

// ------------------------------------------------------ decode, then move

TEST_F(LoadedPictureTest, AnImageDecodedOnAnotherThreadIsMovedIn) {
  const std::string path = dir.Write("tiny.gif", Bytes(kTinyGif)).string();
  p::TPictureData decoded;
  std::thread worker([&] { decoded = p::TPictureData::FromFile(path); });
  worker.join();
  ASSERT_EQ(decoded.Width(), 2);
  ASSERT_EQ(decoded.Height(), 2);
  const std::uint8_t* pixels = decoded.Pixels().data();

  p::TPictureData previous = std::move(decoded);
  EXPECT_TRUE(decoded.Empty());
  picture.Swap(previous);
  // The same pixel memory, not a copy; the old image came back.
  EXPECT_EQ(picture.Pixels().data(), pixels);
  EXPECT_EQ(PixelAt(picture, 1, 0), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(previous.Width(), 4);
  EXPECT_EQ(previous.Pixels(), known);

  picture.Assign(std::move(previous));
  ExpectUnchanged();
  picture.Assign(p::TPictureData());
  EXPECT_TRUE(picture.Empty());
}

TEST_F(LoadedPictureTest, AFailedDecodeGivesNoImage) {
  const std::string path = dir.Write("text.gif", "not an image").string();
  std::thread worker([&] {
    EXPECT_THROW(p::TPictureData::FromFile(path), p::EInvalidGraphic);
    EXPECT_THROW(p::TPictureData::FromFile(dir.File("missing.gif").string()), p::EInOutError);
  });
  worker.join();
  ExpectUnchanged();
}

}  // namespace
