// The picture a host draws: an image loaded from a file.
#pragma once

#include <cstdint>
#include <vector>

#include "vercano/platform/System.h"

namespace vercano::platform {

// The file could not be read as an image.
class EInvalidGraphic : public Exception {
  using Exception::Exception;
};

class TPicture : public TObject {
 public:
  TPicture() = default;

  // Replaces the content with the image in the file (PNG, JPEG, GIF, BMP
  // and the other formats the system's decoder knows). Raises
  // EInvalidGraphic, or EInOutError when the file cannot be opened; on an
  // error the previous content stays whole. An image whose header declares
  // more than 16384 pixels a side or 32 Mi pixels in all is refused before
  // it is decoded.
  void LoadFromFile(const AnsiString& path);

  bool Empty() const { return width_ == 0 || height_ == 0; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  // Width * Height pixels, row by row, 4 bytes each (R, G, B, A).
  const std::vector<std::uint8_t>& Pixels() const { return pixels_; }

  // Raised by one on every change of the content (a load that succeeded),
  // never by a failed one: a host that keeps the value it saw last can tell
  // a new image, even the same image again, from none.
  std::uint64_t ChangeCount() const { return changeCount_; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> pixels_;
  std::uint64_t changeCount_ = 0;
};

}  // namespace vercano::platform
