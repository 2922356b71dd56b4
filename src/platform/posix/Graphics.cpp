#include "vercano/platform/Graphics.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vercano::platform {
namespace {

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const noexcept { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

struct ErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

using Bytes = std::span<const unsigned char>;

AnsiString Describe(const GError* error) {
  return error != nullptr ? ": " + AnsiString(error->message) : AnsiString();
}

// ------------------------------------------------------------------ the file

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const AnsiString& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) Fail("cannot open ", errno);
    struct stat info{};
    if (::fstat(fd_, &info) != 0) Fail("cannot open ", errno);
    if (S_ISDIR(info.st_mode)) {
      throw EInOutError("cannot open " + path + ": is a directory", EISDIR);
    }
    // Checked before a byte is read; the reading counts again, in case the
    // file grows meanwhile.
    if (info.st_size > TPictureData::MaxFileBytes) TooLong();
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Fills buffer, or as much of it as the file still holds: a short result
  // is the end of the file.
  std::size_t Read(std::span<unsigned char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      const ssize_t n = ::read(fd_, buffer.data() + filled, buffer.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail("cannot read ", errno);
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    total_ += static_cast<long long>(filled);
    if (total_ > TPictureData::MaxFileBytes) TooLong();
    return filled;
  }

 private:
  [[noreturn]] void Fail(const char* what, int code) const {
    throw EInOutError(what + path_ + ": " + std::strerror(code), code);
  }
  [[noreturn]] void TooLong() const {
    throw EInvalidGraphic("picture: file longer than " +
                          std::to_string(TPictureData::MaxFileBytes) +
                          " bytes, more than any image it accepts: " + path_);
  }

  AnsiString path_;
  int fd_ = -1;
  long long total_ = 0;
};

// ---------------------------------------------------------------- the format

// The decoder for the file's first bytes, or null. Only these four formats
// are read: every other decoder the system may have installed stays unused,
// whatever the file claims to be.
const char* DecoderFor(Bytes head) {
  struct Magic {
    std::string_view bytes;
    const char* decoder;
  };
  static constexpr Magic kMagics[] = {
      {"\x89PNG\r\n\x1A\n", "png"},
      {"GIF87a", "gif"},
      {"GIF89a", "gif"},
      {"\xFF\xD8\xFF", "jpeg"},
      {"BM", "bmp"},
  };
  for (const Magic& magic : kMagics) {
    if (head.size() >= magic.bytes.size() &&
        std::memcmp(head.data(), magic.bytes.data(), magic.bytes.size()) == 0) {
      return magic.decoder;
    }
  }
  return nullptr;
}

// Follows a PNG's chunks as its bytes go by, to tell whether its end chunk
// came: the PNG decoder takes a file cut short after the header for a whole
// image, with the missing rows left blank.
class PngEndWatch {
 public:
  void Feed(Bytes bytes) {
    while (!bytes.empty() && !ended_) {
      if (skip_ > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
        skip_ -= n;
        bytes = bytes.subspan(n);
        if (skip_ == 0 && inEnd_) ended_ = true;
        continue;
      }
      const std::size_t n = std::min(head_.size() - filled_, bytes.size());
      std::memcpy(head_.data() + filled_, bytes.data(), n);
      filled_ += n;
      bytes = bytes.subspan(n);
      if (filled_ < head_.size()) continue;
      // Length (big-endian), type; then the data and a 4-byte checksum.
      const std::uint64_t length = (std::uint64_t{head_[0]} << 24) | (head_[1] << 16) |
                                   (head_[2] << 8) | head_[3];
      inEnd_ = std::memcmp(head_.data() + 4, "IEND", 4) == 0;
      skip_ = length + 4;
      filled_ = 0;
    }
  }
  bool Ended() const { return ended_; }

 private:
  std::uint64_t skip_ = 8;  // the signature
  std::array<unsigned char, 8> head_{};
  std::size_t filled_ = 0;
  bool inEnd_ = false;
  bool ended_ = false;
};

[[noreturn]] void TooLarge(long long width, long long height, const AnsiString& path) {
  throw EInvalidGraphic("picture: image too large (" + std::to_string(width) + "x" +
                        std::to_string(height) + ", at most " +
                        std::to_string(TPictureData::MaxSide) + " a side and " +
                        std::to_string(TPictureData::MaxPixels) + " pixels): " + path);
}

bool WithinCaps(long long width, long long height) {
  return width <= TPictureData::MaxSide && height <= TPictureData::MaxSide &&
         width * height <= TPictureData::MaxPixels;
}

// ---------------------------------------------------------------- the decoder

// One decoder of the system's image library, fed piece by piece. It refuses
// an image over the caps as soon as the header has told its size, before
// the decoder claims memory for the pixels.
class Decoder {
 public:
  Decoder(const char* type, const AnsiString& path)
      : path_(path), png_(type == std::string_view("png")) {
    GError* raw = nullptr;
    loader_ = gdk_pixbuf_loader_new_with_type(type, &raw);
    const Error error(raw);
    if (loader_ == nullptr) {
      throw EInvalidGraphic("picture: no " + AnsiString(type) + " decoder" + Describe(error.get()) +
                            ": " + path);
    }
    g_signal_connect(loader_, "size-prepared", G_CALLBACK(&Decoder::OnSizePrepared), this);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    if (loader_ == nullptr) return;
    // The library insists on a close before the last reference goes.
    if (!closed_) gdk_pixbuf_loader_close(loader_, nullptr);
    g_object_unref(loader_);
  }

  void Write(Bytes bytes) {
    if (png_) pngEnd_.Feed(bytes);
    GError* raw = nullptr;
    const gboolean written = gdk_pixbuf_loader_write(loader_, bytes.data(), bytes.size(), &raw);
    const Error error(raw);
    CheckDeclaredSize();
    if (!written || error) Unreadable(error.get());
  }

  // True once the decoder needs no more bytes (known for PNG alone).
  bool Complete() const { return png_ && pngEnd_.Ended(); }

  // The whole image, once every byte has been written.
  Pixbuf Finish() {
    GError* raw = nullptr;
    const gboolean closed = gdk_pixbuf_loader_close(loader_, &raw);
    closed_ = true;
    const Error error(raw);
    CheckDeclaredSize();
    if (!closed || error) Unreadable(error.get());
    if (png_ && !pngEnd_.Ended()) {
      throw EInvalidGraphic("picture: the PNG image is cut short: " + path_);
    }
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader_);
    if (image == nullptr) Unreadable(nullptr);
    return Pixbuf(static_cast<GdkPixbuf*>(g_object_ref(image)));
  }

 private:
  // Called from within a write once the header has been read. Nothing may
  // be thrown through the library here: a size of 0 x 0 makes the decoder
  // stop before it allocates, and the write's caller raises the error.
  static void OnSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer self) {
    auto& decoder = *static_cast<Decoder*>(self);
    if (WithinCaps(width, height)) return;
    decoder.declared_.emplace(width, height);
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }

  void CheckDeclaredSize() const {
    if (declared_) TooLarge(declared_->first, declared_->second, path_);
  }

  [[noreturn]] void Unreadable(const GError* error) const {
    throw EInvalidGraphic("picture: not a readable image: " + path_ + Describe(error));
  }

  AnsiString path_;
  bool png_;
  GdkPixbufLoader* loader_ = nullptr;
  bool closed_ = false;
  std::optional<std::pair<int, int>> declared_;
  PngEndWatch pngEnd_;
};

constexpr std::size_t kPieceBytes = 64 * 1024;

Pixbuf Decode(const AnsiString& path) {
  ReadOnlyFile file(path);
  std::vector<unsigned char> piece(kPieceBytes);
  std::size_t length = file.Read(piece);
  const char* type = DecoderFor(Bytes(piece.data(), length));
  if (type == nullptr) throw EInvalidGraphic("picture: not a PNG, GIF, JPEG or BMP image: " + path);
  Decoder decoder(type, path);
  while (length > 0) {
    decoder.Write(Bytes(piece.data(), length));
    // Bytes after the image's end are not read.
    if (length < piece.size() || decoder.Complete()) break;
    length = file.Read(piece);
  }
  return decoder.Finish();
}

// The decoder's rows (rowstride apart, 3 or 4 bytes a pixel) as packed RGBA.
std::vector<std::uint8_t> RgbaPixels(const GdkPixbuf* image, const AnsiString& path) {
  const int channels = gdk_pixbuf_get_n_channels(image);
  if (gdk_pixbuf_get_colorspace(image) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(image) != 8 ||
      channels != (gdk_pixbuf_get_has_alpha(image) ? 4 : 3)) {
    throw EInvalidGraphic("picture: unsupported pixel format: " + path);
  }
  const auto width = static_cast<std::size_t>(gdk_pixbuf_get_width(image));
  const auto height = static_cast<std::size_t>(gdk_pixbuf_get_height(image));
  const auto rowstride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(image));
  const guint8* source = gdk_pixbuf_read_pixels(image);
  const std::size_t rowBytes = width * 4;
  std::vector<std::uint8_t> pixels(rowBytes * height);
  for (std::size_t row = 0; row < height; ++row) {
    // The last row may be no longer than its pixels.
    const guint8* in = source + rowstride * row;
    std::uint8_t* out = pixels.data() + rowBytes * row;
    if (channels == 4) {
      std::memcpy(out, in, rowBytes);
      continue;
    }
    for (std::size_t x = 0; x < width; ++x, in += 3, out += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = 0xFF;
    }
  }
  return pixels;
}

}  // namespace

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

TPictureData TPictureData::FromFile(const AnsiString& path) {
  const Pixbuf image = Decode(path);
  const int width = gdk_pixbuf_get_width(image.get());
  const int height = gdk_pixbuf_get_height(image.get());
  // The header may have told the size differently from the decoder.
  if (!WithinCaps(width, height)) TooLarge(width, height, path);
  return TPictureData(width, height, RgbaPixels(image.get(), path));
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
