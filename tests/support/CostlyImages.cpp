/*
 * Builds JPEG, GIF and PNG files byte by byte, so that a few input bytes or many small pieces cost
 * a decoder much work. Small helpers write integers in each format's byte order and wrap data in
 * its segments, sub-blocks or chunks; the public functions join these into whole files. The JPEG
 * repeats one tiny scan, the GIFs carry their own LZW stream, and the PNG deflates zeros through
 * zlib. The same arguments give the same pixels every time.
 */
#include "support/CostlyImages.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vercano::testsupport {
namespace {

std::string BigEndian16(unsigned value) {
  return {static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string BigEndian32(std::uint32_t value) {
  return BigEndian16(value >> 16) + BigEndian16(value & 0xFFFF);
}

std::string LittleEndian16(unsigned value) {
  return {static_cast<char>(value), static_cast<char>(value >> 8)};
}

// ------------------------------------------------------------------- JPEG

// Bits most significant first, a zero byte stuffed after every 0xFF, the
// last byte padded with ones: a JPEG scan's entropy-coded data.
class ScanBits {
 public:
  // Takes the low count bits of bits, highest first. A count of 0 writes nothing, which the run
  // coding in ScanBombJpeg relies on for a run of one block.
  void Put(std::uint32_t bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      byte_ = static_cast<unsigned char>((byte_ << 1) | ((bits >> i) & 1));
      if (++filled_ == 8) Flush();
    }
  }
  // Adds no padding when the data already ends on a whole byte. The buffer is moved out, so a
  // ScanBits serves for one scan only.
  std::string Finish() {
    while (filled_ != 0) Put(1, 1);
    return std::move(out_);
  }

 private:
  void Flush() {
    out_ += static_cast<char>(byte_);
    if (byte_ == 0xFF) out_ += '\0';
    byte_ = 0;
    filled_ = 0;
  }
  std::string out_;
  unsigned char byte_ = 0;
  int filled_ = 0;
};

// The length field counts its own two bytes but not the marker, so a body of 6 bytes is announced
// as 8. It has 16 bits, which limits a body to 65533 bytes.
std::string Segment(unsigned char marker, const std::string& body) {
  return std::string{'\xFF', static_cast<char>(marker)} +
         BigEndian16(static_cast<unsigned>(body.size() + 2)) + body;
}

// One grey component: id 1, table 0 for everything.
std::string ScanHeader(int start, int end) {
  return Segment(0xDA, std::string{1, 1, 0, static_cast<char>(start), static_cast<char>(end), 0});
}

}  // namespace

std::string ScanBombJpeg(int width, int height, int repeats) {
  // Partial blocks at the right and bottom edges count as whole ones: 20 x 10 pixels make 3 x 2 =
  // 6 blocks.
  const std::uint32_t blocks =
      static_cast<std::uint32_t>((width + 7) / 8) * static_cast<std::uint32_t>((height + 7) / 8);
  std::string jpeg = "\xFF\xD8";
  jpeg += Segment(0xDB, std::string(1, '\0') + std::string(64, '\x01'));
  jpeg += Segment(0xC2, std::string{8} + BigEndian16(height) + BigEndian16(width) +
                            std::string{1, 1, 0x11, 0});
  // DC: one code, "0", for a difference of 0. AC: the fifteen runs of
  // empty blocks (symbols 0x00 to 0xE0), four bits each.
  std::string dcCounts(16, '\0');
  dcCounts[0] = 1;
  jpeg += Segment(0xC4, std::string(1, '\x00') + dcCounts + std::string(1, '\0'));
  std::string acCounts(16, '\0');
  // Fifteen codes of four bits are 0000 to 1110, given out in symbol order, so the code for size
  // class n is the number n itself. The all-ones code stays unused, as JPEG requires.
  acCounts[3] = 15;
  std::string acSymbols;
  for (int run = 0; run < 15; ++run) acSymbols += static_cast<char>(run << 4);
  jpeg += Segment(0xC4, std::string(1, '\x10') + acCounts + acSymbols);

  ScanBits dc;
  for (std::uint32_t b = 0; b < blocks; ++b) dc.Put(0, 1);
  jpeg += ScanHeader(0, 0) + dc.Finish();

  // Every block empty: runs of at most 2^15 - 1 blocks, each its size class
  // (four bits) and the rest of its length.
  ScanBits ac;
  for (std::uint32_t left = blocks; left > 0;) {
    // A longer run would need size class 15, whose symbol 0xF0 is not in the table and means
    // sixteen zero coefficients instead of a run of blocks.
    const std::uint32_t run = std::min<std::uint32_t>(left, 32767);
    int size = 0;
    while ((run >> (size + 1)) != 0) ++size;
    // For 6 blocks the size class is 2, written 0010, and the rest is 6 - 4 = 2, written 10.
    // Padded with ones, the whole scan is the single byte 0x2B.
    ac.Put(static_cast<std::uint32_t>(size), 4);
    ac.Put(run - (1u << size), size);
    left -= run;
  }
  const std::string acScan = ScanHeader(1, 63) + ac.Finish();
  jpeg.reserve(jpeg.size() + acScan.size() * static_cast<std::size_t>(repeats) + 2);
  for (int i = 0; i < repeats; ++i) jpeg += acScan;
  return jpeg + "\xFF\xD9";
}

// Scan 0 is the DC scan and scan n the n-th AC copy, so n may go up to repeats; beyond that it
// throws.
std::size_t NthScanOffset(const std::string& jpeg, int n) {
  // The entropy-coded data of these images never holds FF DA (every FF
  // there is followed by a stuffed zero).
  std::size_t at = 0;
  for (int i = 0; i <= n; ++i) {
    at = jpeg.find("\xFF\xDA", i == 0 ? 0 : at + 2);
    if (at == std::string::npos) throw std::out_of_range("no such scan");
  }
  return at;
}

// -------------------------------------------------------------------- GIF

namespace {

// A GIF's LZW code stream for `count` pixels of 2-bit colour indices
// (colour(i) for the i-th), codes packed least significant bit first.
template <typename Colour>
std::string GifLzw(std::size_t count, Colour colour) {
  constexpr int kMinimum = 2;
  constexpr int kClear = 1 << kMinimum;
  constexpr int kEnd = kClear + 1;
  // next[code][colour] is the code for that string with one more pixel. Zero can mean "no entry"
  // because added codes start at 6.
  std::vector<std::array<std::uint16_t, 4>> next(4096);
  std::string out;
  std::uint32_t pending = 0;
  int pendingBits = 0;
  const auto put = [&](int code, int size) {
    pending |= static_cast<std::uint32_t>(code) << pendingBits;
    pendingBits += size;
    while (pendingBits >= 8) {
      out += static_cast<char>(pending & 0xFF);
      pending >>= 8;
      pendingBits -= 8;
    }
  };
  int size = kMinimum + 1;
  int last = kEnd;
  put(kClear, size);
  int current = colour(0);
  for (std::size_t i = 1; i < count; ++i) {
    const int index = colour(i);
    if (next[current][index] != 0) {
      current = next[current][index];
      continue;
    }
    put(current, size);
    next[current][index] = static_cast<std::uint16_t>(++last);
    // The decoder adds each entry one code later than this side does, so the width grows when code
    // 8 is assigned, not when it is first written.
    if (last >= (1 << size)) ++size;
    // Codes have at most 12 bits, so the table is dropped before it overflows. The clear code
    // still goes out in the old width; the pixel in index then starts the first string of the new
    // table.
    if (last == 4095) {
      put(kClear, size);
      for (auto& entry : next) entry = {};
      size = kMinimum + 1;
      last = kEnd;
    }
    current = index;
  }
  put(current, size);
  put(kEnd, size);
  if (pendingBits > 0) out += static_cast<char>(pending & 0xFF);
  return out;
}

// A sub-block's length is one byte, hence pieces of 255: 600 bytes become 255, 255 and 90,
// followed by the empty block that ends the data.
std::string SubBlocks(const std::string& data) {
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    out += static_cast<char>(block.size());
    out += block;
  }
  return out + '\0';
}

// Signature, screen descriptor and a global table of four colours (black,
// white, red, blue).
std::string GifScreen(int width, int height) {
  // The flag byte 0x81 announces a global table of four entries. The table's length is passed
  // explicitly because the literal contains zero bytes, which would otherwise end it.
  return "GIF89a" + LittleEndian16(width) + LittleEndian16(height) + "\x81" +
         std::string(2, '\0') + std::string("\0\0\0\xFF\xFF\xFF\xFF\0\0\0\0\xFF", 12);
}

std::string FrameHead(int width, int height) {
  // The control block leaves each frame in place and shows it for 2 hundredths of a second. The
  // last byte is the LZW minimum code size and must equal kMinimum in GifLzw.
  return std::string("\x21\xF9\x04\x04", 4) + LittleEndian16(2) + std::string(2, '\0') + "\x2C" +
         std::string(4, '\0') + LittleEndian16(width) + LittleEndian16(height) +
         std::string(1, '\0') + "\x02";
}

}  // namespace

std::string NoisyGif(int width, int height) {
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::uint32_t state = 2463534242u;  // xorshift: the same noise every time
  const auto noise = [&state](std::size_t) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The top two bits give an index from 0 to 3, matching the four-colour table.
    return static_cast<int>(state >> 30);
  };
  return GifScreen(width, height) + FrameHead(width, height) + SubBlocks(GifLzw(pixels, noise)) +
         ";";
}

std::string ManyFrameGif(int width, int height, int frames) {
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // Each colour is encoded once and its bytes reused, so more frames add only copying: three
  // frames are black, white, black.
  const std::string frameData[2] = {SubBlocks(GifLzw(pixels, [](std::size_t) { return 0; })),
                                    SubBlocks(GifLzw(pixels, [](std::size_t) { return 1; }))};
  std::string gif = GifScreen(width, height);
  const std::string head = FrameHead(width, height);
  gif.reserve(gif.size() + (head.size() + frameData[0].size()) * static_cast<std::size_t>(frames));
  for (int f = 0; f < frames; ++f) gif += head + frameData[f % 2];
  return gif + ";";
}

// -------------------------------------------------------------------- PNG

namespace {

std::string PngChunk(const std::string& type, const std::string& data) {
  // The checksum covers type and data, while the length counts the data alone.
  const std::string typed = type + data;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
  return BigEndian32(static_cast<std::uint32_t>(data.size())) + typed + BigEndian32(crc);
}

// The zlib stream of `count` zero bytes.
std::string DeflatedZeros(std::uint64_t count) {
  z_stream stream{};
  if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  // One block of zeros is fed again and again, so memory stays small however large count is. 2.5
  // MiB goes in as 1, 1 and 0.5 MiB, the last with Z_FINISH.
  const std::vector<unsigned char> zeros(1 << 20, 0);
  std::vector<unsigned char> buffer(1 << 16);
  std::string out;
  std::uint64_t left = count;
  int flush = Z_NO_FLUSH;
  do {
    const auto piece = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
    left -= piece;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = const_cast<Bytef*>(zeros.data());
    stream.avail_in = piece;
    // A full output buffer may mean that more is waiting, so deflate is called until it leaves
    // room; only then may next_in be set anew.
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, flush);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::string InterlacedPng(int width, int height) {
  // The seven passes: first column and row, column and row steps.
  constexpr int kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  constexpr std::uint64_t kBytesPerPixel = 8;
  std::uint64_t raw = 0;
  for (const auto& pass : kPasses) {
    const std::uint64_t columns = width > pass[0] ? (width - pass[0] + pass[2] - 1) / pass[2] : 0;
    const std::uint64_t rows = height > pass[1] ? (height - pass[1] + pass[3] - 1) / pass[3] : 0;
    if (columns == 0 || rows == 0) continue;  // an empty pass has no rows at all
    // A 5 x 5 image has 25 pixels of 8 bytes over 11 pass rows, so raw is 211. IDAT must inflate
    // to exactly this size.
    raw += rows * (1 + columns * kBytesPerPixel);  // a filter byte a row
  }
  const std::string header = BigEndian32(static_cast<std::uint32_t>(width)) +
                             BigEndian32(static_cast<std::uint32_t>(height)) +
                             std::string{16, 6, 0, 0, 1};
  return std::string("\x89PNG\r\n\x1A\n", 8) + PngChunk("IHDR", header) +
         PngChunk("IDAT", DeflatedZeros(raw)) + PngChunk("IEND", "");
}

}  // namespace vercano::testsupport
