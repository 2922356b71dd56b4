// The picture a host draws: an image decoded from a file.
//
// Decoding and showing are two steps, so that the slow one can run off the
// UI thread: TPictureData::FromFile decodes on any thread and gives a
// finished image; TPicture::Assign (or Swap) moves it into the host's
// picture, which costs no more than a few pointer moves.
#pragma once

#include "vercano/Export.h"

#include <cstdint>
#include <vector>

#include "vercano/platform/System.h"

namespace vercano::platform {

// The file could not be read as an image, or not as one of the formats and
// sizes a picture accepts.
class VERCANO_PLATFORM_API EInvalidGraphic : public Exception {
  using Exception::Exception;
};

// What decoding one image may cost at most; past any bound the image is
// refused as a non-image is. The size caps bound its memory, these its work.
struct TDecodeLimits {
  // Processor time of the decoding thread, in milliseconds: the decoder is
  // fed in small pieces and the time is looked at between them.
  long CpuMilliseconds = 1000;
  // Scans of a JPEG image: a progressive decoder redoes the whole image for
  // each one.
  int MaxScans = 100;
  // Frames of a GIF image.
  int MaxFrames = 1000;
};

// A decoded image: Width * Height pixels, row by row, 4 bytes each (R, G,
// B, A). Empty when default-made. Movable, not copyable (it can hold 64 MiB).
class VERCANO_PLATFORM_API TPictureData {
 public:
  // What a picture accepts. Larger images are refused from their header,
  // before any pixel memory is claimed, and again after decoding.
  static constexpr int MaxSide = 8192;
  static constexpr long long MaxPixels = 16LL * 1024 * 1024;
  // A longer file is refused unread: 10 bytes a pixel at MaxPixels, more
  // than an uncompressed 16-bit RGBA PNG or a 32-bit BMP of that size takes.
  static constexpr long long MaxFileBytes = 10 * MaxPixels;

  TPictureData() = default;
  TPictureData(TPictureData&& other) noexcept;
  TPictureData& operator=(TPictureData&& other) noexcept;
  TPictureData(const TPictureData&) = delete;
  TPictureData& operator=(const TPictureData&) = delete;
  ~TPictureData() = default;

  // Decodes the image in the file. Any thread may call it; it touches no
  // picture. Only PNG, GIF, JPEG and BMP are read, told apart by their
  // first bytes, each by its own decoder alone; anything else (SVG, TIFF,
  // XPM, ...) raises EInvalidGraphic, as does a file that is not a whole
  // image of its format (cut short: no end marker, fewer pixel bytes than
  // declared), one larger than MaxFileBytes, an image over MaxSide pixels a
  // side or MaxPixels in all, and one whose decoding goes past limits.
  // Raises EInOutError when the file cannot be opened or read.
  static TPictureData FromFile(const AnsiString& path,
                               const TDecodeLimits& limits = TDecodeLimits());

  bool Empty() const { return width_ == 0 || height_ == 0; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  const std::vector<std::uint8_t>& Pixels() const { return pixels_; }

  void Swap(TPictureData& other) noexcept;

 private:
  TPictureData(int width, int height, std::vector<std::uint8_t> pixels);

  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

class VERCANO_PLATFORM_API TPicture : public TObject {
 public:
  TPicture() = default;

  // Replaces the content with the image in the file: FromFile, then Assign,
  // both on the calling thread. On an error (see TPictureData::FromFile)
  // the previous content stays whole.
  void LoadFromFile(const AnsiString& path);

  // Replaces the content with a decoded image; no pixel is copied.
  void Assign(TPictureData data) noexcept;
  // Exchanges the content with data: the picture takes data's image and
  // data gets the previous one, so that its memory can be freed elsewhere
  // (on a worker rather than on the UI thread).
  void Swap(TPictureData& data) noexcept;

  bool Empty() const { return data_.Empty(); }
  int Width() const { return data_.Width(); }
  int Height() const { return data_.Height(); }
  // Width * Height pixels, row by row, 4 bytes each (R, G, B, A).
  const std::vector<std::uint8_t>& Pixels() const { return data_.Pixels(); }

  // Raised by one on every change of the content (a load that succeeded,
  // an Assign or a Swap), never by a failed load: a host that keeps the value it saw last can tell
  // a new image, even the same image again, from none.
  std::uint64_t ChangeCount() const { return changeCount_; }

 private:
  TPictureData data_;
  std::uint64_t changeCount_ = 0;
};

}  // namespace vercano::platform
