#include "vercano/platform/Graphics.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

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

// Raises EInOutError unless path names a regular file this process may
// read, so that the decoder's failures are all about the content.
void CheckReadable(const AnsiString& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    throw EInOutError("cannot open " + path + ": " + std::strerror(code), code);
  }
  struct stat info{};
  const bool isDirectory = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  ::close(fd);
  if (isDirectory) throw EInOutError("cannot open " + path + ": is a directory", EISDIR);
}

// An image's header can declare any size; one beyond these is refused
// before the decoder allocates for it (banners are a few hundred pixels).
constexpr int kMaxSide = 16384;
constexpr long long kMaxPixels = 32LL * 1024 * 1024;

void CheckSize(int width, int height, const AnsiString& path) {
  if (width > kMaxSide || height > kMaxSide ||
      static_cast<long long>(width) * height > kMaxPixels) {
    throw EInvalidGraphic("image too large (" + std::to_string(width) + "x" +
                          std::to_string(height) + "): " + path);
  }
}

void CheckDeclaredSize(const AnsiString& path) {
  int width = 0;
  int height = 0;
  if (gdk_pixbuf_get_file_info(path.c_str(), &width, &height) == nullptr) return;
  CheckSize(width, height, path);
}

}  // namespace

void TPicture::LoadFromFile(const AnsiString& path) {
  CheckReadable(path);
  CheckDeclaredSize(path);

  GError* rawError = nullptr;
  Pixbuf loaded(gdk_pixbuf_new_from_file(path.c_str(), &rawError));
  const Error error(rawError);
  // A truncated file can give a partial image and an error: that counts as
  // a failure.
  if (error || !loaded) {
    throw EInvalidGraphic("not a readable image: " + path +
                          (error ? ": " + AnsiString(error->message) : AnsiString()));
  }
  // The header may have told the size differently from the decoder.
  CheckSize(gdk_pixbuf_get_width(loaded.get()), gdk_pixbuf_get_height(loaded.get()), path);
  if (gdk_pixbuf_get_colorspace(loaded.get()) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(loaded.get()) != 8) {
    throw EInvalidGraphic("unsupported pixel format: " + path);
  }

  Pixbuf rgba(gdk_pixbuf_get_has_alpha(loaded.get())
                  ? static_cast<GdkPixbuf*>(g_object_ref(loaded.get()))
                  : gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_n_channels(rgba.get()) != 4) {
    throw EInvalidGraphic("cannot convert the image: " + path);
  }

  const int width = gdk_pixbuf_get_width(rgba.get());
  const int height = gdk_pixbuf_get_height(rgba.get());
  const int rowstride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* source = gdk_pixbuf_read_pixels(rgba.get());
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> pixels(rowBytes * static_cast<std::size_t>(height));
  // Rows are rowstride apart; the last one may be no longer than its pixels.
  for (int row = 0; row < height; ++row) {
    std::memcpy(pixels.data() + rowBytes * static_cast<std::size_t>(row),
                source + static_cast<std::ptrdiff_t>(rowstride) * row, rowBytes);
  }

  // Only now does the picture change, so a failure above leaves it whole.
  pixels_ = std::move(pixels);
  width_ = width;
  height_ = height;
  ++changeCount_;
}

}  // namespace vercano::platform
