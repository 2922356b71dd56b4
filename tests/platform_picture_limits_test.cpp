// What a picture's decoding may cost and what it takes for a whole image:
// images within the size caps that are costly to decode (a progressive JPEG
// with its scan repeated, a many-frame GIF, a huge interlaced PNG) are
// refused past the scan and frame counts or the processor-time budget, and
// an image cut short anywhere is refused though its decoder may take it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/CostlyImages.h"
#include "support/DecoderWatch.h"
#include "support/Images.h"
#include "support/TempDir.h"
#include "vercano/platform/Graphics.h"

namespace {

namespace p = vercano::platform;
namespace ts = vercano::testsupport;

// No budget that a test could run into: an hour.
p::TDecodeLimits Unhurried() {
  p::TDecodeLimits limits;
  limits.CpuMilliseconds = 3'600'000;
  return limits;
}

// The budget that any of the costly images runs past.
p::TDecodeLimits Hurried() {
  p::TDecodeLimits limits = Unhurried();
  limits.CpuMilliseconds = 1;
  limits.MaxScans = 1000;
  limits.MaxFrames = 100'000;
  return limits;
}

// The refusal's text, or "" when the file was decoded.
std::string Refusal(const std::string& path, const p::TDecodeLimits& limits) {
  try {
    p::TPictureData::FromFile(path, limits);
  } catch (const p::EInvalidGraphic& e) {
    return e.Message();
  }
  return "";
}

class PictureLimits : public testing::Test {
 protected:
  ts::TempDir dir;
};

TEST_F(PictureLimits, ScansAndFramesAreCountedUpToTheirLimits) {
  const p::TDecodeLimits defaults;
  ASSERT_EQ(defaults.MaxScans, 100);
  ASSERT_EQ(defaults.MaxFrames, 1000);
  ASSERT_EQ(defaults.CpuMilliseconds, 1000);
  struct Case {
    const char* file;
    std::string bytes;
    const char* refusal;  // null: decoded, this wide
    int width = 0;
  };
  const Case cases[] = {
      // A DC scan and the AC scan 99 times: 100 scans.
      {"at-limit.jpg", ts::ScanBombJpeg(64, 64, 99), nullptr, 64},
      {"past-limit.jpg", ts::ScanBombJpeg(64, 64, 100), "JPEG image has more than 100 scans"},
      {"scan-bomb.jpg", ts::ScanBombJpeg(64, 64, 2000), "JPEG image has more than 100 scans"},
      {"at-limit.gif", ts::ManyFrameGif(8, 8, 1000), nullptr, 8},
      {"past-limit.gif", ts::ManyFrameGif(8, 8, 1001), "GIF image has more than 1000 frames"},
      {"many-frames.gif", ts::ManyFrameGif(8, 8, 20000), "GIF image has more than 1000 frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.Write(c.file, c.bytes).string();
    const std::string refusal = Refusal(path, defaults);
    if (c.refusal == nullptr) {
      EXPECT_EQ(refusal, "");
      EXPECT_EQ(p::TPictureData::FromFile(path).Width(), c.width);
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
  }
}

// Each costly image is decoded without a budget, and refused by a budget
// it runs past: the refusal is the budget's, not the image's.
TEST_F(PictureLimits, AnImagePastItsBudgetIsRefusedByTheBudget) {
  struct Case {
    const char* file;
    std::string bytes;
    int width, height;
  };
  const Case cases[] = {
      {"scans.jpg", ts::ScanBombJpeg(1024, 1024, 60), 1024, 1024},
      {"interlaced.png", ts::InterlacedPng(2048, 2048), 2048, 2048},
      {"frames.gif", ts::ManyFrameGif(2048, 2048, 4), 2048, 2048},
      {"stripes.bmp", ts::OneBitBmp(4096, 4096), 4096, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.Write(c.file, c.bytes).string();
    const p::TPictureData whole = p::TPictureData::FromFile(path, Unhurried());
    EXPECT_EQ(whole.Width(), c.width);
    EXPECT_EQ(whole.Height(), c.height);
    const std::string refusal = Refusal(path, Hurried());
    EXPECT_NE(refusal.find("decoding would take more than its budget of 1 ms of processor time: " + path),
              std::string::npos)
        << refusal;
  }
}

// The budget holds during the decoding, not only after it: the decoder is
// fed in pieces and a scan bomb is refused after its first few, long before
// its last scan is written.
TEST_F(PictureLimits, TheBudgetIsCheckedBetweenPiecesAndScans) {
  const int kScans = 120;
  const std::string path = dir.Write("bomb.jpg", ts::ScanBombJpeg(1024, 1024, kScans)).string();
  const auto writes = [&](const p::TDecodeLimits& limits) {
    ts::ResetDecoderCalls();
    Refusal(path, limits);
    const auto calls = ts::DecoderCallsSoFar();
    return calls.onUiThread + calls.elsewhere;
  };
  p::TDecodeLimits all = Unhurried();
  all.MaxScans = kScans + 1;
  // The whole file: at least one write a scan, however small the scans.
  const int whole = writes(all);
  EXPECT_GT(whole, kScans);
  p::TDecodeLimits hurried = Hurried();
  EXPECT_LT(writes(hurried), whole / 10);
}

// --------------------------------------------------------- images cut short

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};

// A width x height sample in format, made by the system's image library.
std::string Saved(const ts::TempDir& dir, const char* format, int width, int height) {
  std::unique_ptr<GdkPixbuf, PixbufUnref> pixbuf(
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
  gdk_pixbuf_fill(pixbuf.get(), 0x336699FF);
  const std::string path = dir.File(std::string("saved.") + format).string();
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), format, &error, nullptr)) {
    ADD_FAILURE() << "cannot save " << format << ": " << (error ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return "";
  }
  return dir.Read(std::string("saved.") + format);
}

struct Cut {
  const char* name;
  std::size_t keep;  // bytes kept from the start
};

TEST_F(PictureLimits, AnImageCutAnywhereIsRefusedAndAWholeOneWithTrailingBytesIsNot) {
  struct Sample {
    const char* file;
    std::string bytes;
    std::vector<Cut> cuts;
  };
  const std::string jpeg = Saved(dir, "jpeg", 64, 48);
  const std::string progressive = ts::ScanBombJpeg(64, 48, 4);
  const std::string png = Saved(dir, "png", 64, 48);
  const std::string bmp = Saved(dir, "bmp", 64, 48);
  const std::string gif = ts::Gif(10, 13, 26);
  const std::string frames = ts::ManyFrameGif(16, 16, 3);
  // A long comment before the frame goes to the decoder in many writes.
  const std::string commented = ts::Gif(10, 13, 26, 20 * 1024);
  const std::string oneBit = ts::OneBitBmp(8192, 2048);
  ASSERT_FALSE(jpeg.empty() || png.empty() || bmp.empty());
  const std::size_t oneBitHeaders = ts::OneBitBmp(8192, 2048, false).size();
  const Sample samples[] = {
      {"baseline.jpg", jpeg,
       {{"after the headers", jpeg.find("\xFF\xDA") + 14},
        {"half way", jpeg.size() / 2},
        {"without the end marker", jpeg.size() - 2},
        {"half the end marker", jpeg.size() - 1}}},
      {"progressive.jpg", progressive,
       {{"between two scans", ts::NthScanOffset(progressive, 3)},
        {"in the last scan", progressive.size() - 4},
        {"without the end marker", progressive.size() - 2}}},
      {"sample.png", png,
       {{"after the header", 33}, {"half way", png.size() / 2}, {"without the end chunk", png.size() - 12}}},
      {"sample.bmp", bmp,
       {{"headers only", 54}, {"half the pixels", 54 + (bmp.size() - 54) / 2},
        {"one byte short", bmp.size() - 1}}},
      {"stripes.bmp", oneBit,
       {{"headers only", oneBitHeaders}, {"one row short", oneBit.size() - 1024}}},
      {"one.gif", gif,
       {{"in the image data", gif.size() - 4}, {"without the trailer", gif.size() - 1}}},
      {"commented.gif", commented,
       {{"in the comment", commented.size() / 2}, {"in the image data", commented.size() - 4}}},
      {"frames.gif", frames,
       {{"after the first frame", frames.find("\x21\xF9\x04", frames.find("\x21\xF9\x04") + 1)},
        {"without the trailer", frames.size() - 1}}},
  };
  for (const Sample& sample : samples) {
    SCOPED_TRACE(sample.file);
    const std::string whole = dir.Write(sample.file, sample.bytes + std::string(300, '\x5A')).string();
    EXPECT_EQ(Refusal(whole, p::TDecodeLimits()), "") << "whole, with bytes after its end";
    for (const Cut& cut : sample.cuts) {
      SCOPED_TRACE(cut.name);
      ASSERT_LT(cut.keep, sample.bytes.size());
      const std::string path =
          dir.Write(std::string("cut-") + sample.file, sample.bytes.substr(0, cut.keep)).string();
      const std::string refusal = Refusal(path, p::TDecodeLimits());
      EXPECT_NE(refusal, "") << "decoded";
      EXPECT_NE(refusal.find(path), std::string::npos) << refusal;
    }
  }
}

}  // namespace
