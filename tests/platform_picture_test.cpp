// Pictures loaded from files: the common formats decoded to RGBA, and a
// file that is not a whole image leaves the picture as it was.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "vercano/platform/Graphics.h"

namespace {

namespace p = vercano::platform;
using vercano::testsupport::TempDir;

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

}  // namespace
