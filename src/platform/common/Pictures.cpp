// The decoded image and the picture that holds it: what both systems'
// decoders share. FromFile, the decoding itself, is each system's own.
#include <utility>

#include "vercano/platform/Graphics.h"

namespace vercano::platform {

// ------------------------------------------------------------- decoded image

TPictureData::TPictureData(int width, int height, std::vector<std::uint8_t> pixels)
    : width_(width), height_(height), pixels_(std::move(pixels)) {}

TPictureData::TPictureData(TPictureData&& other) noexcept
    : width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)),
      pixels_(std::move(other.pixels_)) {}  // a moved-from vector is empty

TPictureData& TPictureData::operator=(TPictureData&& other) noexcept {
  TPictureData moved(std::move(other));
  Swap(moved);
  return *this;
}

void TPictureData::Swap(TPictureData& other) noexcept {
  std::swap(width_, other.width_);
  std::swap(height_, other.height_);
  pixels_.swap(other.pixels_);
}

// ------------------------------------------------------------------ picture

void TPicture::LoadFromFile(const AnsiString& path) {
  // Only a whole decoded image reaches the picture, so a failure leaves it
  // as it was.
  Assign(TPictureData::FromFile(path));
}

void TPicture::Assign(TPictureData data) noexcept { Swap(data); }

void TPicture::Swap(TPictureData& data) noexcept {
  data_.Swap(data);
  ++changeCount_;
}

}  // namespace vercano::platform
