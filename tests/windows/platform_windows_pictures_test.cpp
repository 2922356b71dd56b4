// Pictures on WIC: each of the four formats loads whole, and the same file
// cut short is refused instead of decoded with blank rows.
#include <gtest/gtest.h>

#include <string>

#include "support/CostlyImages.h"
#include "support/Images.h"
#include "support/TempDir.h"
#include "vercano/platform/Graphics.h"

namespace {

namespace p = vercano::platform;
namespace ts = vercano::testsupport;

TEST(WindowsPicturesTest, AFileCutShortIsRefusedAndTheWholeOneLoads) {
  const struct {
    const char* name;
    std::string bytes;
    int width;
    int height;
  } samples[] = {
      {"GIF", ts::Gif(10, 13, 26, 600), 1, 1},
      {"JPEG", ts::ScanBombJpeg(64, 48, 3), 64, 48},
      {"PNG", ts::InterlacedPng(64, 48), 64, 48},
      {"BMP", ts::OneBitBmp(64, 48), 64, 48},
  };
  ts::TempDir dir;
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample.name);
    p::TPicture picture;
    picture.LoadFromFile(dir.Write("whole", sample.bytes).string());
    EXPECT_EQ(picture.Width(), sample.width);
    EXPECT_EQ(picture.Height(), sample.height);
    for (const std::size_t cut : {sample.bytes.size() / 2, sample.bytes.size() - 1}) {
      SCOPED_TRACE(cut);
      const std::string path = dir.Write("cut", sample.bytes.substr(0, cut)).string();
      EXPECT_THROW(p::TPictureData::FromFile(path), p::EInvalidGraphic);
    }
  }
}

}  // namespace
