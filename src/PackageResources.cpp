// The package information, version record and icon, built at compile time
// into read-only sections of their own (layouts in Vercano.h).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vercano/Vercano.h"
#include "vercano/Version.h"

namespace vercano {
namespace {

// Appends little-endian numbers and length-prefixed text. With no output it
// only counts, so the same writer sizes a record and then fills it.
class ByteWriter {
 public:
  // A non-null out must have room for everything written, since the writer keeps no capacity and
  // checks no bounds. BuildResource gets that room by counting first.
  constexpr explicit ByteWriter(unsigned char* out) : out_(out) {}

  // The range checks here and in U16 work at build time: a throw reached during constant
  // evaluation is a compile error, so an oversized value stops the build instead of being cut.
  constexpr void U8(std::uint32_t value) {
    if (value > 0xFF) throw "value does not fit a byte";
    Put(static_cast<unsigned char>(value));
  }
  // The low byte goes first: 0x0C0A is written as 0A 0C.
  constexpr void U16(std::uint32_t value) {
    if (value > 0xFFFF) throw "value does not fit 16 bits";
    Put(static_cast<unsigned char>(value & 0xFF));
    Put(static_cast<unsigned char>(value >> 8));
  }
  // Needs no range check of its own, as both halves are masked or shifted into 16 bits. The low
  // half goes first, which keeps the whole number little-endian.
  constexpr void U32(std::uint32_t value) {
    U16(value & 0xFFFF);
    U16(value >> 16);
  }
  constexpr void Bytes(std::string_view text) {
    for (char c : text) Put(static_cast<unsigned char>(c));
  }
  // The length byte limits text to 255 bytes, and a longer one throws in U8. No terminator
  // follows, so a reader has to rely on the length.
  constexpr void Str8(std::string_view text) {
    U8(static_cast<std::uint32_t>(text.size()));
    Bytes(text);
  }
  constexpr void Str16(std::string_view text) {
    U16(static_cast<std::uint32_t>(text.size()));
    Bytes(text);
  }
  constexpr std::size_t Size() const { return size_; }

 private:
  constexpr void Put(unsigned char byte) {
    // Only the store depends on out_. The size grows in both modes, which is what makes the
    // counted size equal the filled size.
    if (out_ != nullptr) out_[size_] = byte;
    ++size_;
  }

  unsigned char* out_;
  std::size_t size_ = 0;
};

using BodyWriter = void (*)(ByteWriter&);

// Runs the body once without output. The result holds for the later fill only if the body writes
// the same amount each time, so a body must not depend on the writer's mode.
constexpr std::size_t BodySize(BodyWriter body) {
  ByteWriter counter(nullptr);
  body(counter);
  return counter.Size();
}

// The resource header, then the body.
template <BodyWriter Body, std::uint16_t Language>
constexpr auto BuildResource() {
  // Has to be a constant because it sets the array's length.
  constexpr std::size_t bodySize = BodySize(Body);
  std::array<unsigned char, ResourceHeaderSize + bodySize> bytes{};
  ByteWriter out(bytes.data());
  // The magic and the three numbers after it must add up to ResourceHeaderSize. If they took more,
  // the body would run past the array and fail to compile; if less, zero bytes would be left at
  // the end.
  out.Bytes(ResourceMagic);
  out.U16(ResourceFormat);
  out.U16(Language);
  // Counts the body alone, without the header.
  out.U32(static_cast<std::uint32_t>(bodySize));
  Body(out);
  return bytes;
}

constexpr std::uint16_t spanishModernSort = 0x0C0A;
constexpr std::uint16_t westernCodePage = 1252;

// --- PACKAGEINFO ---------------------------------------------------------------

struct ContainedUnit {
  std::uint8_t marks;
  std::string_view name;
};

constexpr std::string_view requiredPackages[] = {"vcljpg50", "NMFast50", "vclie50", "vcl50"};

constexpr ContainedUnit containedUnits[] = {
    {UnitFlagMain | UnitFlagPackage, "Vercano"},
    {UnitFlagImplicit, "HiloBanner"},  // contained because webbanner uses it
    {0, "SysInit"},
    {0, "Hilo"},
    {0, "webbanner"},
};

constexpr void WritePackageInfo(ByteWriter& out) {
  // Serves in the designer and in applications alike: neither design-only
  // nor run-only.
  out.U32(PackageFlagPackageModule | PackageFlagNeverBuild | PackageProducerPackageCompiler);
  // Each list is preceded by its 16-bit count, taken from the array itself, so adding an entry
  // above needs no change here.
  out.U16(static_cast<std::uint32_t>(std::size(requiredPackages)));
  for (std::string_view name : requiredPackages) out.Str8(name);
  out.U16(static_cast<std::uint32_t>(std::size(containedUnits)));
  for (const ContainedUnit& unit : containedUnits) {
    out.U8(unit.marks);
    out.Str8(unit.name);
  }
}

// --- VERSION -------------------------------------------------------------------

struct VersionString {
  std::string_view key;
  std::string_view value;
};

// The record's four-part version is the project's version with build 0.
constexpr std::uint32_t versionParts[4] = {VERCANO_VERSION_MAJOR, VERCANO_VERSION_MINOR,
                                           VERCANO_VERSION_PATCH, 0};
// Joined by the preprocessor's literal concatenation, so VERCANO_VERSION must be a string literal.
// The numbers above come from separate macros and match this text only while those macros agree.
constexpr std::string_view versionText = VERCANO_VERSION ".0";

constexpr VersionString versionStrings[] = {
    {"CompanyName", ""},      {"FileDescription", ""}, {"FileVersion", versionText},
    {"InternalName", ""},     {"LegalCopyright", ""},  {"LegalTrademarks", ""},
    {"OriginalFilename", ""}, {"ProductName", ""},     {"ProductVersion", versionText},
    {"Comments", ""},
};

constexpr void WriteVersion(ByteWriter& out) {
  for (int i = 0; i < 2; ++i) {  // file version, then product version
    // Each part takes 16 bits, so a part above 65535 stops the build. The two versions are
    // identical and take 16 bytes together.
    for (std::uint32_t part : versionParts) out.U16(part);
  }
  out.U32(0);  // file flags: none
  out.U32(VersionOsWindows32);
  out.U32(VersionTypeApplication);
  out.U32(0);  // file subtype
  out.U16(spanishModernSort);
  out.U16(westernCodePage);
  // The language and code page again as hex text: 0C0A is spanishModernSort and 04E4 is 1252. A
  // change to either constant must be repeated here by hand.
  out.Str8("0C0A04E4");
  out.U16(static_cast<std::uint32_t>(std::size(versionStrings)));
  for (const VersionString& s : versionStrings) {
    out.Str8(s.key);
    // Values have a 16-bit length where keys have 8 bits. An empty value is still written, as a
    // length of two zero bytes, so the entry count stays right.
    out.Str16(s.value);
  }
}

// --- MAINICON ------------------------------------------------------------------

// A billboard on two legs: a red board in a black frame with a white V and
// a yellow stripe, standing on grass. Hex digits are palette indices, '.'
// is transparent.
constexpr std::string_view iconRows[] = {
    "................................",
    "................................",
    "................................",
    ".000000000000000000000000000000.",
    ".099999999999999999999999999990.",
    ".099999999999999999999999999990.",
    ".099999FF99999999999999FF999990.",
    ".0999999FF999999999999FF9999990.",
    ".09999999FF9999999999FF99999990.",
    ".099999999FF99999999FF999999990.",
    ".0999999999FF999999FF9999999990.",
    ".09999999999FF9999FF99999999990.",
    ".099999999999FF99FF999999999990.",
    ".0999999999999FFFF9999999999990.",
    ".09999999999999FF99999999999990.",
    ".099999999999999999999999999990.",
    ".099999999999999999999999999990.",
    ".0BBBBBBBBBBBBBBBBBBBBBBBBBBBB0.",
    ".0BBBBBBBBBBBBBBBBBBBBBBBBBBBB0.",
    ".099999999999999999999999999990.",
    ".000000000000000000000000000000.",
    ".......88..............88.......",
    ".......88..............88.......",
    ".......88..............88.......",
    ".......88..............88.......",
    ".......88..............88.......",
    ".......88..............88.......",
    ".......88..............88.......",
    ".......88..............88.......",
    "22222222222222222222222222222222",
    "22222222222222222222222222222222",
    "................................",
};

// The sixteen standard colours, red, green, blue.
constexpr std::uint8_t iconPalette[16][3] = {
    {0x00, 0x00, 0x00}, {0x80, 0x00, 0x00}, {0x00, 0x80, 0x00}, {0x80, 0x80, 0x00},
    {0x00, 0x00, 0x80}, {0x80, 0x00, 0x80}, {0x00, 0x80, 0x80}, {0xC0, 0xC0, 0xC0},
    {0x80, 0x80, 0x80}, {0xFF, 0x00, 0x00}, {0x00, 0xFF, 0x00}, {0xFF, 0xFF, 0x00},
    {0x00, 0x00, 0xFF}, {0xFF, 0x00, 0xFF}, {0x00, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF},
};

constexpr std::uint32_t iconSide = 32;
constexpr std::uint32_t iconColours = 16;
constexpr std::uint32_t iconBits = 4;

// Letters must be upper case. A '.' gets index 0, the same as a black '0'; only the mask written
// later tells them apart.
constexpr std::uint32_t PixelIndex(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  if (c == '.') return 0;
  throw "bad icon pixel";
}

// Writes the palette (16 x 4 = 64 bytes), the pixels (32 x 16 = 512) and the mask (32 x 4 = 128),
// 704 bytes in all. Rows go from top to bottom.
constexpr void WriteIconImage(ByteWriter& out) {
  static_assert(std::size(iconRows) == iconSide);
  for (const auto& rgb : iconPalette) {
    out.U8(rgb[0]);
    out.U8(rgb[1]);
    out.U8(rgb[2]);
    out.U8(0);
  }
  for (std::string_view row : iconRows) {
    if (row.size() != iconSide) throw "icon row of the wrong width";
    for (std::size_t x = 0; x < iconSide; x += 2) {
      // Two pixels share a byte, the left one in the high half: "F9" becomes 0xF9.
      out.U8(PixelIndex(row[x]) << 4 | PixelIndex(row[x + 1]));
    }
  }
  // The mask needs its own pass because it follows all the pixels. Row widths were checked in the
  // pass above.
  for (std::string_view row : iconRows) {
    for (std::size_t x = 0; x < iconSide; x += 8) {
      std::uint32_t mask = 0;
      for (std::size_t bit = 0; bit < 8; ++bit) {
        // The leftmost pixel of eight is the highest bit, and a set bit means transparent. The
        // board's top row, with a '.' at each end, gives 80 00 00 01.
        if (row[x + bit] == '.') mask |= 0x80u >> bit;
      }
      out.U8(mask);
    }
  }
}

constexpr void WriteIcon(ByteWriter& out) {
  out.U16(1);  // one image
  out.U8(iconSide);
  out.U8(iconSide);
  out.U8(iconColours);
  out.U8(iconBits);
  out.U16(1);  // image id
  // The size stands before the image, so the image is counted here and then written: 704 bytes
  // after a 12-byte entry.
  out.U32(static_cast<std::uint32_t>(BodySize(&WriteIconImage)));
  WriteIconImage(out);
}

// The sections' names are ResourceSectionPrefix + the resource's name.
[[gnu::section(".vercano.PACKAGEINFO"), gnu::used]] constexpr auto packageInfoRecord =
    BuildResource<&WritePackageInfo, 0>();
// The used attribute has the record emitted even where no code refers to it, so it can also be
// found by its section.
[[gnu::section(".vercano.VERSION"), gnu::used]] constexpr auto versionRecord =
    BuildResource<&WriteVersion, spanishModernSort>();
[[gnu::section(".vercano.MAINICON"), gnu::used]] constexpr auto iconRecord =
    BuildResource<&WriteIcon, spanishModernSort>();

}  // namespace

// Names must match exactly, including case, and an unknown one gives an empty span. The span
// covers the header as well as the body and views static data, so it stays valid and must not be
// freed.
std::span<const unsigned char> PackageResource(std::string_view name) {
  if (name == PackageInfoResourceName) return packageInfoRecord;
  if (name == VersionResourceName) return versionRecord;
  if (name == IconResourceName) return iconRecord;
  return {};
}

}  // namespace vercano
