// Decoding the package's resources, every read checked against the body.
#include "records.h"

#include <cstdio>
#include <cstring>

#include "vercano/Vercano.h"

namespace vercano::pkg {

namespace {

// Reads little-endian numbers and length-prefixed text from a body,
// raising PackageFileError instead of reading past its end.
class ByteReader {
 public:
  // Both arguments are views, so the name and the bytes must outlive the reader. The bytes are not
  // copied here.
  ByteReader(std::string_view what, std::span<const unsigned char> bytes)
      : what_(what), bytes_(bytes) {}

  std::uint8_t U8() { return Take(1)[0]; }
  std::uint16_t U16() {
    // The low byte comes first: the bytes 34 12 give 0x1234.
    auto b = Take(2);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
  }
  std::uint32_t U32() {
    // The halves are read in two statements because the operands of | have no fixed order of
    // evaluation. In one expression the high half could be read first.
    const std::uint32_t low = U16();
    const std::uint32_t high = U16();
    return low | high << 16;
  }
  std::string Text(std::size_t size) {
    auto b = Take(size);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // The length prefix is one byte here and two in Str16, so the texts reach at most 255 and 65535
  // bytes.
  std::string Str8() { return Text(U8()); }
  std::string Str16() { return Text(U16()); }
  std::span<const unsigned char> Bytes(std::size_t size) { return Take(size); }

  // Every byte of the body must have been read.
  void ExpectEnd() const {
    if (pos_ != bytes_.size()) Fail("unexpected bytes after the end");
  }
  // Puts the name given at construction before the fault, as in "malformed NAME: cut short".
  [[noreturn]] void Fail(const std::string& what) const {
    throw PackageFileError("malformed " + std::string(what_) + ": " + what);
  }

 private:
  std::span<const unsigned char> Take(std::size_t size) {
    // pos_ never exceeds the size, so the subtraction cannot wrap. Testing pos_ + size instead
    // could overflow for a huge size.
    if (size > bytes_.size() - pos_) Fail("cut short");
    auto part = bytes_.subspan(pos_, size);
    pos_ += size;
    return part;
  }

  std::string_view what_;
  // The whole body stays here and pos_ moves through it. Only Take advances pos_, and only after
  // its length check.
  std::span<const unsigned char> bytes_;
  std::size_t pos_ = 0;
};

std::string Hex16(std::uint16_t value) {
  // Holds "0x", four digits and the terminating zero, 7 bytes. Hex32 needs 11 in the same way.
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
  return text;
}

std::string Hex32(std::uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

std::string Dotted(const std::array<std::uint16_t, 4>& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Checks the magic and the format before it reads any field that depends on them. The returned
// body is a view into bytes, so the caller must keep those bytes alive while the ResourceView is
// used.
ResourceView DecodeResource(std::string_view name, std::span<const unsigned char> bytes) {
  ByteReader in(name, bytes);
  const std::string magic = in.Text(ResourceMagic.size());
  if (magic != ResourceMagic) in.Fail("not a resource");
  if (in.U16() != ResourceFormat) in.Fail("unknown resource format");
  ResourceView view;
  view.language = in.U16();
  const std::uint32_t size = in.U32();
  // A size larger than what is left raises here, so the Decode functions get a body of exactly the
  // stated length.
  view.body = in.Bytes(size);
  // Sections may be padded after the body; the size says where it ends.
  return view;
}

// Reads the flags, then two counted lists. The order of the reads is the layout, so moving one
// shifts everything after it.
PackageInfo DecodePackageInfo(const ResourceView& resource) {
  ByteReader in(PackageInfoResourceName, resource.body);
  PackageInfo info;
  info.flags = in.U32();
  const std::uint16_t requiredCount = in.U16();
  // The count is not used to reserve memory: a count too large for the body raises at the first
  // missing entry. The 16-bit index cannot wrap, since it stops at 65535 at the latest.
  for (std::uint16_t i = 0; i < requiredCount; ++i) info.required.push_back(in.Str8());
  const std::uint16_t unitCount = in.U16();
  for (std::uint16_t i = 0; i < unitCount; ++i) {
    PackageInfo::Unit unit;
    unit.marks = in.U8();
    unit.name = in.Str8();
    info.contains.push_back(std::move(unit));
  }
  in.ExpectEnd();
  return info;
}

VersionRecord DecodeVersion(const ResourceView& resource) {
  ByteReader in(VersionResourceName, resource.body);
  VersionRecord v;
  for (auto& part : v.fileVersion) part = in.U16();
  for (auto& part : v.productVersion) part = in.U16();
  v.fileFlags = in.U32();
  v.fileOs = in.U32();
  v.fileType = in.U32();
  v.fileSubtype = in.U32();
  v.language = in.U16();
  v.codePage = in.U16();
  v.stringTable = in.Str8();
  const std::uint16_t count = in.U16();
  for (std::uint16_t i = 0; i < count; ++i) {
    // Key and value are read in separate statements to fix their order, and their prefixes differ
    // in width. Pairs stay in body order, and a repeated key is kept.
    std::string key = in.Str8();
    std::string value = in.Str16();
    v.strings.emplace_back(std::move(key), std::move(value));
  }
  in.ExpectEnd();
  return v;
}

// Each image is a short header followed by a sized block with the palette, the pixel rows and the
// mask rows. On return, pixels and transparent both hold width times height entries and each pixel
// is below colours, which IconArt relies on.
IconGroup DecodeIcon(const ResourceView& resource) {
  ByteReader in(IconResourceName, resource.body);
  IconGroup group;
  // The language comes from the resource header, as the icon body has no field for it.
  group.language = resource.language;
  const std::uint16_t count = in.U16();
  for (std::uint16_t i = 0; i < count; ++i) {
    IconImage image;
    image.width = in.U8();
    image.height = in.U8();
    image.colours = in.U8();
    image.bitsPerPixel = in.U8();
    image.id = in.U16();
    const std::uint32_t size = in.U32();
    // Four bits can name only 16 colours, and zero colours would leave no valid index for a pixel.
    // Both are refused before the block is read.
    if (image.bitsPerPixel != 4 || image.colours == 0 || image.colours > 16) {
      in.Fail("only 4-bit images of up to 16 colours are known");
    }
    // A second reader confines the image to its own block, so a wrong size is caught here and
    // cannot eat into the next image's header.
    ByteReader data(IconResourceName, in.Bytes(size));
    for (int c = 0; c < image.colours; ++c) {
      // Braced initialisers are evaluated from left to right, so the three bytes keep their order.
      // A fourth byte follows each entry and has to be skipped.
      std::array<std::uint8_t, 3> rgb{data.U8(), data.U8(), data.U8()};
      data.U8();  // unused
      image.palette.push_back(rgb);
    }
    // Rows are rounded up to whole bytes: a width of 5 takes 3 bytes of pixels and 1 byte of mask.
    const std::size_t rowBytes = (image.width + 1u) / 2u;
    const std::size_t maskBytes = (image.width + 7u) / 8u;
    for (int y = 0; y < image.height; ++y) {
      auto row = data.Bytes(rowBytes);
      for (int x = 0; x < image.width; ++x) {
        const std::uint8_t pair = row[static_cast<std::size_t>(x / 2)];
        // The left pixel of a pair is in the high half of the byte: 0x3A gives 3, then 10.
        const std::uint8_t index = (x % 2 == 0) ? pair >> 4 : pair & 0x0F;
        // With fewer than 16 colours a half byte can still name an entry that does not exist.
        if (index >= image.colours) data.Fail("pixel outside the palette");
        image.pixels.push_back(index);
      }
    }
    for (int y = 0; y < image.height; ++y) {
      auto row = data.Bytes(maskBytes);
      for (int x = 0; x < image.width; ++x) {
        // The leftmost pixel is the top bit, and a set bit means transparent. Pixel 10 is tested
        // in byte 1 with 0x80 >> 2, which is 0x20.
        image.transparent.push_back((row[static_cast<std::size_t>(x / 8)] & (0x80u >> (x % 8))) != 0);
      }
    }
    data.ExpectEnd();
    group.images.push_back(std::move(image));
  }
  in.ExpectEnd();
  return group;
}

namespace {

// A label padded so that the values line up.
std::string Field(std::string_view label, const std::string& value) {
  std::string line = "  " + std::string(label) + ":";
  // The test keeps resize from cutting a label longer than 22 characters.
  if (line.size() < 22) line.resize(22, ' ');
  return line + " " + value + "\n";
}

// The records keep the numbers of the system the package format comes
// from; these name the few values it uses.
std::string LanguageName(std::uint16_t language) {
  // An unlisted value falls through to its plain number, so an unknown record is still described.
  // The other naming functions do the same.
  switch (language) {
    case 0x0000: return "no particular language";
    case 0x0409: return "English, United States";
    case 0x040A: return "Spanish, Spain, traditional sort";
    case 0x0C0A: return "Spanish, Spain";
    default: return "language number " + std::to_string(language);
  }
}

std::string CodePageName(std::uint16_t codePage) {
  switch (codePage) {
    case 0: return "none";
    case 1200: return "UTF-16";
    case 1252: return "Windows-1252, Western European";
    case 65001: return "UTF-8";
    default: return "code page " + std::to_string(codePage);
  }
}

std::string OperatingSystemName(std::uint32_t os) {
  switch (os) {
    case 0: return "not stated";
    case VersionOsWindows32: return "32-bit Windows";
    case 0x40004: return "Windows NT, 32-bit";
    default: return "system number " + std::to_string(os);
  }
}

std::string FileTypeName(std::uint32_t type) {
  switch (type) {
    case 0: return "not stated";
    case VersionTypeApplication: return "application";
    case 2: return "shared library";
    default: return "type number " + std::to_string(type);
  }
}

// What a number of the record means, then the number.
std::string Named(const std::string& meaning, std::string_view what, const std::string& number) {
  // For example, system 0x40004 becomes "Windows NT, 32-bit (OS field 262148)".
  return meaning + " (" + std::string(what) + " " + number + ")";
}

}  // namespace

// Turns the flag bits into phrases and lists the units in body order. The raw flags are printed
// too, so bits without a phrase still show.
std::string DescribePackageInfo(const PackageInfo& info) {
  std::vector<std::string> flags;
  if (info.flags & PackageFlagPackageModule) flags.push_back("a package library, not a program");
  // The producer is a field within the flags, so it is masked and compared as a whole and not
  // tested as a single bit.
  if ((info.flags & PackageProducerMask) == PackageProducerPackageCompiler) {
    flags.push_back("built by the package compiler");
  }
  if (info.flags & PackageFlagNeverBuild) flags.push_back("never rebuilt implicitly");
  const bool designOnly = info.flags & PackageFlagDesignOnly;
  const bool runOnly = info.flags & PackageFlagRunOnly;
  if (designOnly) flags.push_back("for the designer only");
  if (runOnly) flags.push_back("for programs only, not the designer");
  // Neither bit set means that both uses apply, so this case needs its own phrase.
  if (!designOnly && !runOnly) flags.push_back("for the designer and for programs (design and run time)");

  std::string out = "Package record (PACKAGEINFO)\n";
  out += Field("flags", Hex32(info.flags) + ": " + Join(flags, "; "));
  // The + binds tighter than the ?:, so the closing remark is added only to a list that has
  // entries.
  out += Field("requires", info.required.empty() ? std::string("no other package")
                                                 : Join(info.required, ", ") +
                                                       " (framework packages, loaded first in this order)");
  out += "  units it contains:\n";
  for (const PackageInfo::Unit& unit : info.contains) {
    std::vector<std::string> marks;
    if (unit.marks & UnitFlagMain) marks.push_back("main unit");
    if (unit.marks & UnitFlagPackage) marks.push_back("package unit");
    if (unit.marks & UnitFlagImplicit) marks.push_back("implicit");
    if (unit.marks & UnitFlagWeak) marks.push_back("weak");
    out += "    " + unit.name;
    if (!marks.empty()) out += " (" + Join(marks, ", ") + ")";
    out += "\n";
  }
  return out;
}

std::string DescribeVersion(const VersionRecord& v) {
  std::string out = "Version record (VERSION)\n";
  out += Field("file version", Dotted(v.fileVersion));
  out += Field("product version", Dotted(v.productVersion));
  out += Field("build flags", v.fileFlags == 0 ? std::string("none (a release build)") : Hex32(v.fileFlags));
  out += Field("made for", Named(OperatingSystemName(v.fileOs), "OS field", std::to_string(v.fileOs)));
  out += Field("file type", Named(FileTypeName(v.fileType), "type", std::to_string(v.fileType)));
  out += Field("text language", Named(LanguageName(v.language), "language", Hex16(v.language)));
  out += Field("text encoding", Named(CodePageName(v.codePage), "code page", std::to_string(v.codePage)));
  out += Field("text table", v.stringTable + " (its language and code page, in hex)");
  out += "  texts:\n";
  for (const auto& [key, value] : v.strings) out += "    " + key + " = \"" + value + "\"\n";
  return out;
}

std::string IconArt(const IconImage& image) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string art;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // Rows are stored one after another: in an image 16 wide, x 3 of row 2 is entry 35. The
      // index and the digit lookup are unchecked and rest on what DecodeIcon guarantees.
      const std::size_t i = static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x);
      art += image.transparent[i] ? '.' : digits[image.pixels[i]];
    }
    art += '\n';
  }
  return art;
}

std::string DescribeIcon(const IconGroup& icon) {
  // The plural "s" is left off for exactly one image, so an empty group reads "0 images".
  std::string out = "Icon (MAINICON), " + std::to_string(icon.images.size()) + " image" +
                    (icon.images.size() == 1 ? "" : "s") + ", " +
                    Named(LanguageName(icon.language), "language", Hex16(icon.language)) + "\n";
  for (const IconImage& image : icon.images) {
    out += "  image " + std::to_string(image.id) + ": " + std::to_string(image.width) + "x" +
           std::to_string(image.height) + ", " + std::to_string(image.colours) +
           " colours (below: '.' transparent, 0-F a colour of its palette)\n";
    out += IconArt(image);
  }
  return out;
}

}  // namespace vercano::pkg
