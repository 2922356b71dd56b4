#include "vercano/platform/Graphics.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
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

// ------------------------------------------------------- following a format

// Follows one format's structure as its bytes go by, ahead of the decoder:
// whether the image's own end came (the decoders take many a file cut short
// for a whole image, the missing part left blank), how many scans or frames
// it has begun, and where a write to the decoder must end.
class FormatWatch {
 public:
  virtual ~FormatWatch() = default;
  // Follows the next bytes of the file; returns how many of them it took:
  // all, or fewer where a write must end so that one write never holds
  // more than one costly step of the decoder.
  virtual std::size_t Follow(Bytes bytes) = 0;
  // The image's end has been seen: no byte after it is needed.
  virtual bool Ended() const = 0;
  // Nothing of the image is missing, at the end of the file.
  virtual bool Whole() const { return Ended(); }
  // The scans (JPEG) or frames (GIF) begun so far.
  int Parts() const { return parts_; }
  // The bytes last followed are a few the decoder only passes over (a
  // GIF's extensions): no costly step of it can be in their write, and the
  // next write's look at the time still counts what it cost.
  virtual bool OnlyPassedThrough() const { return false; }

 protected:
  int parts_ = 0;
};

std::uint32_t BigEndian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

std::uint32_t LittleEndian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// A PNG's chunks: its end is the end chunk.
class PngWatch final : public FormatWatch {
 public:
  std::size_t Follow(Bytes bytes) override {
    const std::size_t size = bytes.size();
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
      inEnd_ = std::memcmp(head_.data() + 4, "IEND", 4) == 0;
      skip_ = std::uint64_t{BigEndian(head_.data(), 4)} + 4;
      filled_ = 0;
    }
    return size - bytes.size();
  }
  bool Ended() const override { return ended_; }

 private:
  std::uint64_t skip_ = 8;  // the signature
  std::array<unsigned char, 8> head_{};
  std::size_t filled_ = 0;
  bool inEnd_ = false;
  bool ended_ = false;
};

// A JPEG's markers: each start of scan is counted, and a write ends just
// after it, so that the decoder finishes at most one scan a write (a
// progressive decoder redoes the whole image at the end of each). Its end
// is the end-of-image marker outside any segment.
class JpegWatch final : public FormatWatch {
 public:
  std::size_t Follow(Bytes bytes) override {
    std::size_t at = 0;
    while (at < bytes.size() && state_ != State::Ended) {
      if (state_ == State::Skip) {
        // The rest of a segment, in one step.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size() - at));
        at += n;
        skip_ -= n;
        if (skip_ == 0) state_ = afterSkip_;
        continue;
      }
      const unsigned char byte = bytes[at++];
      switch (state_) {
        case State::Prefix:  // a marker's 0xFF, or fill bytes before one
          if (byte == 0xFF) state_ = State::Code;
          break;
        case State::Code:
          if (byte == 0xFF) break;  // fill
          if (byte == 0xD9) {
            state_ = State::Ended;
          } else if (byte == 0xD8 || byte == 0x01 || (byte >= 0xD0 && byte <= 0xD7)) {
            state_ = inScan_ ? State::Entropy : State::Prefix;  // no length follows
          } else {
            inScan_ = byte == 0xDA;
            lengthBytes_ = 0;
            state_ = State::Length;
            if (inScan_) {
              ++parts_;
              return at;  // the previous scan's data ends this write
            }
          }
          break;
        case State::Length:
          length_ = (length_ << 8) | byte;
          if (++lengthBytes_ < 2) break;
          skip_ = length_ >= 2 ? length_ - 2 : 0;
          length_ = 0;
          afterSkip_ = inScan_ ? State::Entropy : State::Prefix;
          state_ = skip_ > 0 ? State::Skip : afterSkip_;
          break;
        case State::Entropy:  // coded data, up to a marker other than a restart
          if (byte == 0xFF) state_ = State::EntropyPrefix;
          break;
        case State::EntropyPrefix:
          if (byte == 0x00 || (byte >= 0xD0 && byte <= 0xD7)) {
            state_ = State::Entropy;  // a stuffed byte or a restart marker
          } else if (byte != 0xFF) {
            state_ = State::Code;
            --at;  // read again as a marker code
          }
          break;
        case State::Skip:
        case State::Ended:
          break;
      }
    }
    return at;
  }
  bool Ended() const override { return state_ == State::Ended; }

 private:
  enum class State { Skip, Prefix, Code, Length, Entropy, EntropyPrefix, Ended };
  State state_ = State::Skip;
  State afterSkip_ = State::Prefix;
  std::uint64_t skip_ = 2;  // the start-of-image marker
  std::uint32_t length_ = 0;
  int lengthBytes_ = 0;
  bool inScan_ = false;
};

// A GIF's blocks: each image descriptor is a frame; its end is the
// trailer. Outside a frame's image data a write ends after
// kOutsideFrameBytes: the decoder moves what it holds down by every
// sub-block it takes, so a long comment in one large write costs the
// square of its length, while a frame's data is best given in large writes
// (the frame is put together after each).
class GifWatch final : public FormatWatch {
 public:
  static constexpr std::size_t kOutsideFrameBytes = 1024;

  std::size_t Follow(Bytes bytes) override {
    const std::size_t at = FollowBlocks(bytes);
    passedThrough_ = !touchedFrame_ && state_ != State::Lost && state_ != State::Ended;
    return at;
  }
  bool Ended() const override { return state_ == State::Ended; }
  bool OnlyPassedThrough() const override { return passedThrough_; }

 private:
  enum class State { Screen, Descriptor, Block, Label, CodeSize, SubBlocks, Lost, Ended };

  std::size_t FollowBlocks(Bytes bytes) {
    std::size_t at = 0;
    touchedFrame_ = inFrameData_;
    while (at < bytes.size() && state_ != State::Ended) {
      if (!inFrameData_ && at >= kOutsideFrameBytes) return at;
      if (skip_ > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size() - at));
        at += n;
        skip_ -= n;
        continue;
      }
      if (want_ > 0) {
        const std::size_t n = std::min(want_ - filled_, bytes.size() - at);
        std::memcpy(head_.data() + filled_, bytes.data() + at, n);
        filled_ += n;
        at += n;
        if (filled_ < want_) continue;
        want_ = filled_ = 0;
        Took();
        continue;
      }
      const unsigned char byte = bytes[at++];
      switch (state_) {
        case State::Block:
          if (byte == 0x3B) {
            state_ = State::Ended;
          } else if (byte == 0x21) {
            state_ = State::Label;
          } else if (byte == 0x2C) {
            ++parts_;
            touchedFrame_ = true;  // the decoder may make the frame's pixels here
            Want(State::Descriptor, 9);
          } else {
            state_ = State::Lost;  // not a GIF's block: the decoder says more
          }
          break;
        case State::Label:
          state_ = State::SubBlocks;
          break;
        case State::CodeSize:
          state_ = State::SubBlocks;
          inFrameData_ = touchedFrame_ = true;
          break;
        case State::SubBlocks:  // a sub-block's length; 0 ends them
          if (byte == 0) {
            state_ = State::Block;
            inFrameData_ = false;
          } else {
            skip_ = byte;
          }
          break;
        default:
          at = bytes.size();  // Lost: nothing more to follow
          break;
      }
    }
    return at;
  }

  void Want(State state, std::size_t count) {
    state_ = state;
    want_ = count;
  }
  // A fixed-size part has been read whole.
  void Took() {
    if (state_ == State::Screen) {
      // Signature and screen descriptor; then the global colour table.
      const unsigned char packed = head_[10];
      skip_ = (packed & 0x80) != 0 ? 3u << ((packed & 7) + 1) : 0;
      state_ = State::Block;
    } else {
      const unsigned char packed = head_[8];
      skip_ = (packed & 0x80) != 0 ? 3u << ((packed & 7) + 1) : 0;
      state_ = State::CodeSize;
    }
  }

  State state_ = State::Screen;
  bool inFrameData_ = false;  // in a frame's sub-blocks, not an extension's
  bool touchedFrame_ = false;  // the last Follow took bytes of a frame or its descriptor
  bool passedThrough_ = false;
  std::size_t want_ = 13;
  std::size_t filled_ = 0;
  std::array<unsigned char, 13> head_{};
  std::uint64_t skip_ = 0;
};

// A BMP's headers: its end is that of the pixel data they declare.
class BmpWatch final : public FormatWatch {
 public:
  std::size_t Follow(Bytes bytes) override {
    const std::size_t n = std::min(head_.size() - filled_, bytes.size());
    std::memcpy(head_.data() + filled_, bytes.data(), n);
    filled_ += n;
    seen_ += bytes.size();
    return bytes.size();
  }
  bool Ended() const override {
    const std::optional<std::uint64_t> end = DeclaredEnd();
    return end && seen_ >= *end;
  }
  // Where the end is unknown (a compressed or unreadable header, or one
  // itself cut short) the decoder is left to judge.
  bool Whole() const override { return !DeclaredEnd() || Ended(); }

 private:
  std::optional<std::uint64_t> DeclaredEnd() const {
    if (filled_ < 18) return std::nullopt;
    const std::uint64_t pixelsAt = LittleEndian(&head_[10], 4);
    const std::uint32_t headerSize = LittleEndian(&head_[14], 4);
    std::uint64_t width = 0, height = 0, bits = 0, compression = 0, dataSize = 0;
    if (headerSize == 12) {
      if (filled_ < 26) return std::nullopt;
      width = LittleEndian(&head_[18], 2);
      height = LittleEndian(&head_[20], 2);
      bits = LittleEndian(&head_[24], 2);
    } else if (headerSize >= 40) {
      if (filled_ < 38) return std::nullopt;
      const auto signedHeight = static_cast<std::int32_t>(LittleEndian(&head_[22], 4));
      width = static_cast<std::int32_t>(LittleEndian(&head_[18], 4)) < 0
                  ? 0
                  : LittleEndian(&head_[18], 4);
      height = signedHeight < 0 ? 0ULL - static_cast<std::int64_t>(signedHeight)
                                : static_cast<std::uint64_t>(signedHeight);
      bits = LittleEndian(&head_[28], 2);
      compression = LittleEndian(&head_[30], 4);
      dataSize = LittleEndian(&head_[34], 4);
    } else {
      return std::nullopt;
    }
    constexpr std::uint64_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;
    if (compression == kRgb || compression == kBitFields || compression == kAlphaBitFields) {
      // Rows padded to four bytes. Sizes over the caps never get here.
      return pixelsAt + (width * bits + 31) / 32 * 4 * height;
    }
    if ((compression == kRle8 || compression == kRle4) && dataSize > 0) return pixelsAt + dataSize;
    return std::nullopt;
  }

  std::array<unsigned char, 38> head_{};
  std::size_t filled_ = 0;
  std::uint64_t seen_ = 0;
};

// ---------------------------------------------------------------- the format

// What is known of each format read. Only these four are: every other
// decoder the system may have installed stays unused, whatever the file
// claims to be.
struct Format {
  const char* decoder;
  const char* name;
  // Bytes of one write at most: as much work as the decoder can be given
  // between two looks at the time. A GIF's first frame is put together
  // whole after every write into it, so its writes are larger.
  std::size_t writeBytes;
  std::unique_ptr<FormatWatch> (*watch)();
  // What FormatWatch::Parts counts and its bound, or null.
  const char* parts;
  int TDecodeLimits::*maxParts;
};

template <typename Watch>
std::unique_ptr<FormatWatch> Make() {
  return std::make_unique<Watch>();
}

const Format kPng{"png", "PNG", 1024, &Make<PngWatch>, nullptr, nullptr};
const Format kGif{"gif", "GIF", 64 * 1024, &Make<GifWatch>, "frames", &TDecodeLimits::MaxFrames};
const Format kJpeg{"jpeg", "JPEG", 4 * 1024, &Make<JpegWatch>, "scans", &TDecodeLimits::MaxScans};
const Format kBmp{"bmp", "BMP", 4 * 1024, &Make<BmpWatch>, nullptr, nullptr};

// The format of the file's first bytes, or null.
const Format* FormatOf(Bytes head) {
  struct Magic {
    std::string_view bytes;
    const Format* format;
  };
  static const Magic kMagics[] = {
      {"\x89PNG\r\n\x1A\n", &kPng}, {"GIF87a", &kGif}, {"GIF89a", &kGif},
      {"\xFF\xD8\xFF", &kJpeg},     {"BM", &kBmp},
  };
  for (const Magic& magic : kMagics) {
    if (head.size() >= magic.bytes.size() &&
        std::memcmp(head.data(), magic.bytes.data(), magic.bytes.size()) == 0) {
      return magic.format;
    }
  }
  return nullptr;
}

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

// ---------------------------------------------------------------- the budget

// The processor time this thread has used, in nanoseconds.
std::int64_t ThreadCpuNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The processor time one decoding may take, counted from its start on the
// decoding thread. A write is not begun when the time left would not cover
// the costliest write so far, so that the last one does not run far past
// the budget either.
class CpuBudget {
 public:
  CpuBudget(long milliseconds, const AnsiString& path)
      : milliseconds_(milliseconds),
        deadline_(ThreadCpuNanoseconds() + static_cast<std::int64_t>(milliseconds) * 1'000'000),
        path_(path) {}

  void BeforeWrite() {
    started_ = ThreadCpuNanoseconds();
    if (started_ + costliest_ > deadline_) Refuse();
  }
  void AfterWrite() {
    const std::int64_t now = ThreadCpuNanoseconds();
    costliest_ = std::max(costliest_, now - started_);
    if (now > deadline_) Refuse();
  }

 private:
  [[noreturn]] void Refuse() const {
    throw EInvalidGraphic("picture: decoding would take more than its budget of " +
                          std::to_string(milliseconds_) + " ms of processor time: " + path_);
  }

  long milliseconds_;
  std::int64_t deadline_;
  std::int64_t started_ = 0;
  std::int64_t costliest_ = 0;
  AnsiString path_;
};

// ---------------------------------------------------------------- the decoder

// One decoder of the system's image library, fed piece by piece. It refuses
// an image over the caps as soon as the header has told its size, before
// the decoder claims memory for the pixels, and one whose decoding goes past
// its limits as soon as a write has.
class Decoder {
 public:
  Decoder(const Format& format, const TDecodeLimits& limits, const AnsiString& path)
      : format_(format),
        limits_(limits),
        path_(path),
        watch_(format.watch()),
        budget_(limits.CpuMilliseconds, path) {
    GError* raw = nullptr;
    loader_ = gdk_pixbuf_loader_new_with_type(format.decoder, &raw);
    const Error error(raw);
    if (loader_ == nullptr) {
      throw EInvalidGraphic("picture: no " + AnsiString(format.decoder) + " decoder" +
                            Describe(error.get()) + ": " + path);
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

  // Bytes after the image's end are not given to the decoder.
  void Write(Bytes bytes) {
    while (!bytes.empty() && !watch_->Ended()) {
      const std::size_t taken =
          watch_->Follow(bytes.first(std::min(bytes.size(), format_.writeBytes)));
      CheckParts();
      WritePiece(bytes.first(taken), !watch_->OnlyPassedThrough());
      bytes = bytes.subspan(taken);
    }
  }

  // True once the decoder needs no more bytes.
  bool Complete() const { return watch_->Ended(); }

  // The whole image, once every byte has been written.
  Pixbuf Finish() {
    GError* raw = nullptr;
    budget_.BeforeWrite();
    const gboolean closed = gdk_pixbuf_loader_close(loader_, &raw);
    closed_ = true;
    const Error error(raw);
    CheckDeclaredSize();
    budget_.AfterWrite();
    if (!closed || error) Unreadable(error.get());
    if (!watch_->Whole()) {
      throw EInvalidGraphic("picture: the " + AnsiString(format_.name) +
                            " image is cut short: " + path_);
    }
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader_);
    if (image == nullptr) Unreadable(nullptr);
    return Pixbuf(static_cast<GdkPixbuf*>(g_object_ref(image)));
  }

 private:
  // An untimed piece costs the decoder no more than a copy: the time is
  // not looked at around it (a look is a system call).
  void WritePiece(Bytes piece, bool timed) {
    if (piece.empty()) return;
    GError* raw = nullptr;
    if (timed) budget_.BeforeWrite();
    const gboolean written = gdk_pixbuf_loader_write(loader_, piece.data(), piece.size(), &raw);
    const Error error(raw);
    CheckDeclaredSize();
    if (timed) budget_.AfterWrite();
    if (!written || error) Unreadable(error.get());
  }

  // Before the part that goes past the limit reaches the decoder.
  void CheckParts() const {
    if (format_.maxParts == nullptr) return;
    const int limit = limits_.*format_.maxParts;
    if (watch_->Parts() <= limit) return;
    throw EInvalidGraphic("picture: the " + AnsiString(format_.name) + " image has more than " +
                          std::to_string(limit) + " " + format_.parts + ": " + path_);
  }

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

  const Format& format_;
  TDecodeLimits limits_;
  AnsiString path_;
  std::unique_ptr<FormatWatch> watch_;
  CpuBudget budget_;
  GdkPixbufLoader* loader_ = nullptr;
  bool closed_ = false;
  std::optional<std::pair<int, int>> declared_;
};

constexpr std::size_t kPieceBytes = 64 * 1024;

Pixbuf Decode(const AnsiString& path, const TDecodeLimits& limits) {
  ReadOnlyFile file(path);
  std::vector<unsigned char> piece(kPieceBytes);
  std::size_t length = file.Read(piece);
  const Format* format = FormatOf(Bytes(piece.data(), length));
  if (format == nullptr) {
    throw EInvalidGraphic("picture: not a PNG, GIF, JPEG or BMP image: " + path);
  }
  Decoder decoder(*format, limits, path);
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

TPictureData TPictureData::FromFile(const AnsiString& path, const TDecodeLimits& limits) {
  const Pixbuf image = Decode(path, limits);
  const int width = gdk_pixbuf_get_width(image.get());
  const int height = gdk_pixbuf_get_height(image.get());
  // The header may have told the size differently from the decoder.
  if (!WithinCaps(width, height)) TooLarge(width, height, path);
  return TPictureData(width, height, RgbaPixels(image.get(), path));
}

}  // namespace vercano::platform
