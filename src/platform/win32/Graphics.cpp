// Pictures decoded by the Windows Imaging Component.
#include "vercano/platform/Graphics.h"

#include "WindowsApi.h"

#include <wincodec.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vercano::platform {
namespace {

using Bytes = std::span<const unsigned char>;

// ------------------------------------------------------------------ COM

// COM for the calling thread, for as long as one decode takes. A thread
// that already runs COM in another mode keeps it, which WIC accepts.
class ComScope {
 public:
  ComScope() : initialised_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (initialised_) ::CoUninitialize();
  }

 private:
  bool initialised_;
};

// The imaging factory, made once for the process: making one for every
// decode, the system looking its class up each time, cost about a quarter
// of a banner's decode. It lives in the process's multithreaded apartment,
// kept alive for it so that no thread's leaving COM unloads the imaging
// library under it; WIC's factory serves any thread. Null when COM or WIC
// cannot start; never released.
// CoIncrementMTAUsage is looked up in ole32 when first needed: the 32-bit
// MinGW import library does not carry it.
HRESULT KeepMultithreadedApartment() {
  using Increment = HRESULT(WINAPI*)(CO_MTA_USAGE_COOKIE*);
  HMODULE const ole32 = ::GetModuleHandleW(L"ole32.dll");
  FARPROC const found = ole32 == nullptr ? nullptr : ::GetProcAddress(ole32, "CoIncrementMTAUsage");
  if (found == nullptr) return E_NOTIMPL;
  // Through void(*)(): the one function type GCC lets stand for any other.
  const auto increment = reinterpret_cast<Increment>(reinterpret_cast<void (*)()>(found));
  CO_MTA_USAGE_COOKIE cookie{};
  return increment(&cookie);
}

IWICImagingFactory* SharedFactory() {
  static IWICImagingFactory* const factory = []() -> IWICImagingFactory* {
    if (FAILED(KeepMultithreadedApartment())) return nullptr;
    IWICImagingFactory* made = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWICImagingFactory, reinterpret_cast<void**>(&made)))) {
      return nullptr;
    }
    return made;
  }();
  return factory;
}

template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (object_ != nullptr) object_->Release();
  }
  T* operator->() const { return object_; }
  T* get() const { return object_; }
  T** out() { return &object_; }

 private:
  T* object_ = nullptr;
};

[[noreturn]] void Invalid(const AnsiString& what, const AnsiString& path) {
  throw EInvalidGraphic("picture: " + what + ": " + path);
}

// ------------------------------------------------------------------ the file

std::vector<unsigned char> ReadWholeFile(const AnsiString& path) {
  const ::DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw EInOutError("cannot open " + path + ": is a directory", EISDIR);
  }
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    const int code = errno;
    throw EInOutError("cannot open " + path + ": " + std::strerror(code), code);
  }
  const auto tooLong = [&] {
    return EInvalidGraphic("picture: file longer than " +
                           std::to_string(TPictureData::MaxFileBytes) +
                           " bytes, more than any image it accepts: " + path);
  };
  // The length is checked before a byte is read, and the reading counts
  // again, in case the file grows meanwhile.
  if (_fseeki64(file.get(), 0, SEEK_END) == 0) {
    if (_ftelli64(file.get()) > TPictureData::MaxFileBytes) throw tooLong();
    _fseeki64(file.get(), 0, SEEK_SET);
  }
  std::vector<unsigned char> bytes;
  unsigned char piece[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(piece, 1, sizeof piece, file.get());
    bytes.insert(bytes.end(), piece, piece + n);
    if (static_cast<long long>(bytes.size()) > TPictureData::MaxFileBytes) throw tooLong();
    if (n < sizeof piece) break;
  }
  if (std::ferror(file.get()) != 0) {
    throw EInOutError("cannot read " + path + ": " + std::strerror(EIO), EIO);
  }
  return bytes;
}

// ---------------------------------------------------------------- the format

enum class Format { Png, Gif, Jpeg, Bmp };

// The format of the file's first bytes, or none. Only these four are read,
// each by its own decoder: every other codec the system may have stays
// unused, whatever the file claims to be.
std::optional<Format> FormatOf(Bytes head) {
  struct Magic {
    std::string_view bytes;
    Format format;
  };
  static constexpr Magic kMagics[] = {
      {"\x89PNG\r\n\x1A\n", Format::Png}, {"GIF87a", Format::Gif},
      {"GIF89a", Format::Gif},            {"\xFF\xD8\xFF", Format::Jpeg},
      {"BM", Format::Bmp},
  };
  for (const Magic& magic : kMagics) {
    if (head.size() >= magic.bytes.size() &&
        std::memcmp(head.data(), magic.bytes.data(), magic.bytes.size()) == 0) {
      return magic.format;
    }
  }
  return std::nullopt;
}

const GUID& ContainerOf(Format format) {
  switch (format) {
    case Format::Png: return GUID_ContainerFormatPng;
    case Format::Gif: return GUID_ContainerFormatGif;
    case Format::Jpeg: return GUID_ContainerFormatJpeg;
    case Format::Bmp: break;
  }
  return GUID_ContainerFormatBmp;
}

// Whether a PNG's chunks run whole up to its end chunk: a PNG cut short
// after its header must not pass for an image with blank rows.
bool PngIsWhole(Bytes bytes) {
  std::size_t at = 8;  // the signature
  while (bytes.size() - at >= 12) {
    const std::uint64_t length = (std::uint64_t{bytes[at]} << 24) | (bytes[at + 1] << 16) |
                                 (bytes[at + 2] << 8) | bytes[at + 3];
    const bool end = std::memcmp(bytes.data() + at + 4, "IEND", 4) == 0;
    if (length + 12 > bytes.size() - at) return false;
    if (end) return true;
    at += static_cast<std::size_t>(length) + 12;
  }
  return false;
}

// A JPEG's start-of-scan markers: in its coded data a 0xFF byte is always
// followed by 0x00 or a restart marker, so each FF DA is a scan.
int JpegScans(Bytes bytes) {
  int scans = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) ++scans;
  }
  return scans;
}

// The calling thread's processor time so far.
long long ThreadCpuMilliseconds() {
  FILETIME created, exited, kernel, user;
  if (::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user) == 0) return 0;
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) / 10000;  // 100 ns ticks
}

std::uint32_t Little32(Bytes bytes, std::size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// Whether a GIF's blocks run whole up to its trailer.
bool GifIsWhole(Bytes bytes) {
  std::size_t at = 13;  // signature and screen descriptor
  if (bytes.size() < at) return false;
  const auto colourTable = [](unsigned char flags) -> std::size_t {
    return (flags & 0x80) != 0 ? 3u << ((flags & 0x07) + 1) : 0;
  };
  at += colourTable(bytes[10]);
  // Data sub-blocks: a length byte, that many bytes, until a zero length.
  const auto skipSubBlocks = [&] {
    while (at < bytes.size() && bytes[at] != 0) at += bytes[at] + 1u;
    if (at >= bytes.size()) return false;
    ++at;
    return true;
  };
  while (at < bytes.size()) {
    const unsigned char introducer = bytes[at];
    if (introducer == 0x3B) return true;  // the trailer
    if (introducer == 0x21) {             // an extension: label, sub-blocks
      at += 2;
      if (!skipSubBlocks()) return false;
    } else if (introducer == 0x2C) {  // an image: descriptor, table, code size, data
      if (bytes.size() - at < 10) return false;
      at += 10 + colourTable(bytes[at + 9]) + 1;
      if (!skipSubBlocks()) return false;
    } else {
      return false;
    }
  }
  return false;
}

// Whether a JPEG's coded data is followed by its end marker: inside coded
// data a 0xFF byte is never followed by 0xD9.
bool JpegIsWhole(Bytes bytes) {
  const unsigned char scan[] = {0xFF, 0xDA};
  const unsigned char end[] = {0xFF, 0xD9};
  const auto firstScan = std::search(bytes.begin(), bytes.end(), scan, scan + 2);
  return firstScan != bytes.end() && std::search(firstScan, bytes.end(), end, end + 2) != bytes.end();
}

// Whether a BMP holds all the pixel bytes its headers declare.
bool BmpIsWhole(Bytes bytes) {
  if (bytes.size() < 54) return false;
  const std::uint64_t offset = Little32(bytes, 10);
  const auto width = static_cast<std::int32_t>(Little32(bytes, 18));
  const auto height = static_cast<std::int32_t>(Little32(bytes, 22));
  const unsigned bits = bytes[28] | (bytes[29] << 8);
  const std::uint32_t compression = Little32(bytes, 30);
  std::uint64_t pixelBytes = Little32(bytes, 34);  // as declared, for run-length data
  if (compression == 0 || compression == 3) {  // rows of pixels, as they are
    const std::uint64_t rowBytes = (static_cast<std::uint64_t>(std::abs(width)) * bits + 31) / 32 * 4;
    pixelBytes = rowBytes * static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(height)));
  }
  return offset + pixelBytes <= bytes.size();
}

// Whether the file holds its whole image: a decoder may take one cut short
// for an image with blank rows.
bool IsWhole(Format format, Bytes bytes) {
  switch (format) {
    case Format::Png: return PngIsWhole(bytes);
    case Format::Gif: return GifIsWhole(bytes);
    case Format::Jpeg: return JpegIsWhole(bytes);
    case Format::Bmp: break;
  }
  return BmpIsWhole(bytes);
}

bool WithinCaps(long long width, long long height) {
  return width <= TPictureData::MaxSide && height <= TPictureData::MaxSide &&
         width * height <= TPictureData::MaxPixels;
}

[[noreturn]] void TooLarge(long long width, long long height, const AnsiString& path) {
  throw EInvalidGraphic("picture: image too large (" + std::to_string(width) + "x" +
                        std::to_string(height) + ", at most " +
                        std::to_string(TPictureData::MaxSide) + " a side and " +
                        std::to_string(TPictureData::MaxPixels) + " pixels): " + path);
}

}  // namespace

// ------------------------------------------------------------- decoded image

TPictureData TPictureData::FromFile(const AnsiString& path, const TDecodeLimits& limits) {
  const std::vector<unsigned char> bytes = ReadWholeFile(path);
  const std::optional<Format> format = FormatOf(bytes);
  if (!format) Invalid("not a PNG, GIF, JPEG or BMP image", path);
  if (!IsWhole(*format, bytes)) Invalid("not a whole image of its format (cut short)", path);
  // Counted before decoding: WIC's decoder takes the file in one call.
  if (*format == Format::Jpeg && JpegScans(bytes) > limits.MaxScans) {
    Invalid("the JPEG image has more than " + std::to_string(limits.MaxScans) + " scans", path);
  }
  const long long cpuAtStart = ThreadCpuMilliseconds();

  const ComScope com;
  IWICImagingFactory* const factory = SharedFactory();
  if (factory == nullptr) Invalid("the imaging component cannot start", path);
  ComRef<IWICStream> stream;
  ComRef<IWICBitmapDecoder> decoder;
  ComRef<IWICBitmapFrameDecode> frame;
  if (FAILED(factory->CreateStream(stream.out())) ||
      FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()),
                                          static_cast<::DWORD>(bytes.size()))) ||
      FAILED(factory->CreateDecoder(ContainerOf(*format), nullptr, decoder.out())) ||
      FAILED(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand)) ||
      FAILED(decoder->GetFrame(0, frame.out()))) {
    Invalid("not a whole image of its format", path);
  }
  UINT frames = 0;
  if (*format == Format::Gif &&
      (FAILED(decoder->GetFrameCount(&frames)) || frames > static_cast<UINT>(limits.MaxFrames))) {
    Invalid("the GIF image has more than " + std::to_string(limits.MaxFrames) + " frames", path);
  }
  UINT width = 0;
  UINT height = 0;
  if (FAILED(frame->GetSize(&width, &height)) || width == 0 || height == 0) {
    Invalid("not a whole image of its format", path);
  }
  // From the header, before any pixel memory is claimed.
  if (!WithinCaps(width, height)) TooLarge(width, height, path);

  ComRef<IWICBitmapSource> converter;
  if (FAILED(::WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame.get(), converter.out()))) {
    Invalid("unsupported pixel format", path);
  }
  const UINT stride = width * 4;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * height);
  if (FAILED(converter->CopyPixels(nullptr, stride, static_cast<UINT>(pixels.size()),
                                   pixels.data()))) {
    Invalid("not a whole image of its format", path);
  }
  // WIC decodes in one call, so the time is looked at once, after it.
  if (limits.CpuMilliseconds > 0 && ThreadCpuMilliseconds() - cpuAtStart > limits.CpuMilliseconds) {
    Invalid("decoding took more than " + std::to_string(limits.CpuMilliseconds) +
                " ms of processor time",
            path);
  }
  // A GIF's transparent pixels carry whatever palette colour the file
  // names; they are given as transparent black, whatever the file says.
  if (*format == Format::Gif) {
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      if (pixels[i + 3] == 0) std::memset(&pixels[i], 0, 4);
    }
  }
  return TPictureData(static_cast<int>(width), static_cast<int>(height), std::move(pixels));
}

}  // namespace vercano::platform
