// The package information, version record and icon: the bytes a loader
// reads from the library file without loading it, the same bytes the
// loaded package hands out, their values, and readers that refuse damaged
// files instead of reading past them.
#include <dlfcn.h>
#include <elf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "pkg/elf_file.h"
#include "pkg/records.h"
#include "vercano/Vercano.h"
#include "vercano/Version.h"

namespace {

using namespace vercano::pkg;

// Finds the package's library file through the address of one of its functions, so that the tests
// can read from disk the same library they run against. Resource bytes, from a file section or
// from the loaded package, go first through DecodeResource for the header and then through the
// decoder for their kind. The tests check the decoded values, then damage copies of the resources
// and of the ELF file and expect PackageFileError. Small ELF files built in memory cover the
// 32-bit class and extended section numbering, which the library file can't be relied on to show.
std::string PackagePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&Initialize), &info) == 0) return {};
  return info.dli_fname;
}

std::vector<unsigned char> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators take each byte as it is, white space included. A file that can't be
  // opened gives an empty vector, which the size check in SetUp() catches.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

std::string SectionName(std::string_view resource) {
  return std::string(vercano::ResourceSectionPrefix) + std::string(resource);
}

const std::string_view resourceNames[] = {vercano::PackageInfoResourceName,
                                          vercano::VersionResourceName,
                                          vercano::IconResourceName};

TEST(PackageResources, FileSectionsHoldWhatTheLoadedPackageHandsOut) {
  const ElfFile file = ElfFile::Read(PackagePath());
  for (std::string_view name : resourceNames) {
    const auto section = file.Section(SectionName(name));
    ASSERT_TRUE(section.has_value()) << name;
    const std::span<const unsigned char> loaded = vercano::PackageResource(name);
    ASSERT_FALSE(loaded.empty()) << name;
    // The form with two end iterators also compares the lengths, so a section with extra bytes at
    // its end fails.
    EXPECT_TRUE(std::equal(section->begin(), section->end(), loaded.begin(), loaded.end())) << name;
  }
  EXPECT_TRUE(vercano::PackageResource("RCDATA").empty());
}

TEST(PackageResources, PackageInformation) {
  const ResourceView view = DecodeResource("PACKAGEINFO", vercano::PackageResource("PACKAGEINFO"));
  const PackageInfo info = DecodePackageInfo(view);
  EXPECT_NE(info.flags & vercano::PackageFlagPackageModule, 0u);
  EXPECT_NE(info.flags & vercano::PackageFlagNeverBuild, 0u);
  // The producer is a field of several bits, so it is masked out and compared as a number, not
  // tested as one flag.
  EXPECT_EQ(info.flags & vercano::PackageProducerMask, vercano::PackageProducerPackageCompiler);
  EXPECT_EQ(info.flags & (vercano::PackageFlagDesignOnly | vercano::PackageFlagRunOnly), 0u);
  // Compared as a list, so the order of the required packages counts too.
  EXPECT_EQ(info.required, (std::vector<std::string>{"vcljpg50", "NMFast50", "vclie50", "vcl50"}));
  std::vector<std::pair<std::string, int>> units;
  for (const auto& unit : info.contains) units.emplace_back(unit.name, unit.marks);
  EXPECT_EQ(units, (std::vector<std::pair<std::string, int>>{
                       {"Vercano", vercano::UnitFlagMain | vercano::UnitFlagPackage},
                       {"HiloBanner", vercano::UnitFlagImplicit},
                       {"SysInit", 0},
                       {"Hilo", 0},
                       {"webbanner", 0}}));
}

TEST(PackageResources, VersionRecord) {
  const ResourceView view = DecodeResource("VERSION", vercano::PackageResource("VERSION"));
  EXPECT_EQ(view.language, 0x0C0A);
  const VersionRecord v = DecodeVersion(view);
  // The project's version, build 0: 1.0.0.0 for 1.0.0.
  const std::array<std::uint16_t, 4> version{VERCANO_VERSION_MAJOR, VERCANO_VERSION_MINOR,
                                             VERCANO_VERSION_PATCH, 0};
  const std::string versionText = VERCANO_VERSION ".0";
  EXPECT_EQ(v.fileVersion, version);
  EXPECT_EQ(v.productVersion, version);
  EXPECT_EQ(v.fileFlags, 0u);
  EXPECT_EQ(v.fileOs, 4u);
  EXPECT_EQ(v.fileType, 1u);
  EXPECT_EQ(v.language, 0x0C0A);
  EXPECT_EQ(v.codePage, 1252);
  // The key is the language and the code page in hexadecimal: 0x0C0A, then 1252, which is 0x04E4.
  EXPECT_EQ(v.stringTable, "0C0A04E4");
  // Empty values must be there as well, and in this order; a reader that dropped them would fail.
  EXPECT_EQ(v.strings, (std::vector<std::pair<std::string, std::string>>{
                           {"CompanyName", ""},
                           {"FileDescription", ""},
                           {"FileVersion", versionText},
                           {"InternalName", ""},
                           {"LegalCopyright", ""},
                           {"LegalTrademarks", ""},
                           {"OriginalFilename", ""},
                           {"ProductName", ""},
                           {"ProductVersion", versionText},
                           {"Comments", ""}}));
}

TEST(PackageResources, IconGroupOfOne32By32ImageIn16Colours) {
  const IconGroup icon = DecodeIcon(DecodeResource("MAINICON", vercano::PackageResource("MAINICON")));
  EXPECT_EQ(icon.language, 0x0C0A);
  ASSERT_EQ(icon.images.size(), 1u);
  const IconImage& image = icon.images[0];
  EXPECT_EQ(image.width, 32);
  EXPECT_EQ(image.height, 32);
  EXPECT_EQ(image.colours, 16);
  EXPECT_EQ(image.bitsPerPixel, 4);
  EXPECT_EQ(image.palette.size(), 16u);
  // One palette index for each pixel, 1024 in all; the loop below relies on it.
  ASSERT_EQ(image.pixels.size(), 32u * 32u);
  // A picture, not a blank: several colours, some pixels transparent.
  std::set<int> colours;
  int transparent = 0;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    if (image.transparent[i]) {
      ++transparent;
    } else {
      // Only visible pixels count as colours, so the index stored under a transparent pixel can't
      // help to reach the four.
      colours.insert(image.pixels[i]);
    }
  }
  EXPECT_GE(colours.size(), 4u);
  EXPECT_GT(transparent, 0);
  EXPECT_LT(transparent, 32 * 32);
}

// --- Damaged resources -----------------------------------------------------------

TEST(PackageResourcesDamaged, EveryCutOfEveryResourceIsRefused) {
  for (std::string_view name : resourceNames) {
    const std::span<const unsigned char> whole = vercano::PackageResource(name);
    // Runs through every length from 0 to one byte short of the whole. An empty resource would
    // pass without a single check, but the first test requires all three to have bytes.
    for (std::size_t size = 0; size < whole.size(); ++size) {
      // A copy of exactly this size, so a read past the cut leaves the buffer and doesn't quietly
      // find the rest of the resource.
      const std::vector<unsigned char> cut(whole.begin(), whole.begin() + size);
      // Both stages stand in one statement because either may be the one to refuse: the header
      // check or the decoder of the body.
      EXPECT_THROW(
          {
            const ResourceView view = DecodeResource(name, cut);
            if (name == vercano::PackageInfoResourceName) DecodePackageInfo(view);
            if (name == vercano::VersionResourceName) DecodeVersion(view);
            if (name == vercano::IconResourceName) DecodeIcon(view);
          },
          PackageFileError)
          << name << " cut to " << size << " bytes";
    }
  }
}

// Writes the low byte first: 0x12345678 is stored as 78 56 34 12. The caller must leave four bytes
// from the given position.
void SetU32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = (value >> (8 * i)) & 0xFF;
}

TEST(PackageResourcesDamaged, WrongHeadersAndTrailingBytesAreRefused) {
  const std::span<const unsigned char> info = vercano::PackageResource("PACKAGEINFO");
  std::vector<unsigned char> bytes(info.begin(), info.end());

  auto badMagic = bytes;
  badMagic[0] = 'X';
  EXPECT_THROW(DecodeResource("PACKAGEINFO", badMagic), PackageFileError);

  auto badFormat = bytes;
  badFormat[4] = 2;
  EXPECT_THROW(DecodeResource("PACKAGEINFO", badFormat), PackageFileError);

  // A size that claims more than there is.
  auto tooLong = bytes;
  // The size at offset 8 counts the body alone, so the full length claims a header too much: with
  // 12 bytes of header and 15 of body it would say 27 where 15 follow.
  SetU32(tooLong, 8, static_cast<std::uint32_t>(bytes.size()));
  EXPECT_THROW(DecodeResource("PACKAGEINFO", tooLong), PackageFileError);

  // A body one byte longer than its layout.
  auto trailing = bytes;
  trailing.push_back(0);
  // Brings the header in line with the added byte, so that the refusal has to come from the body's
  // own layout.
  SetU32(trailing, 8, static_cast<std::uint32_t>(trailing.size() - vercano::ResourceHeaderSize));
  EXPECT_THROW(DecodePackageInfo(DecodeResource("PACKAGEINFO", trailing)), PackageFileError);

  // An icon pixel outside a palette of 2 colours.
  const std::span<const unsigned char> iconBytes = vercano::PackageResource("MAINICON");
  std::vector<unsigned char> icon(iconBytes.begin(), iconBytes.end());
  const std::size_t colours = vercano::ResourceHeaderSize + 2 + 2;  // count, width, height
  // Makes sure that the offset really hits the colour count before it is changed.
  ASSERT_EQ(icon[colours], 16);
  // The picture uses at least four different indexes, as tested above, so some pixel must now
  // point outside the palette.
  icon[colours] = 2;
  EXPECT_THROW(DecodeIcon(DecodeResource("MAINICON", icon)), PackageFileError);
}

// --- Damaged ELF files -----------------------------------------------------------

class PackageElfDamaged : public ::testing::Test {
 protected:
  // Checks the length before copying the header out, and the class because the helpers below use
  // the 64-bit structures.
  void SetUp() override {
    bytes_ = FileBytes(PackagePath());
    ASSERT_GT(bytes_.size(), sizeof(Elf64_Ehdr));
    std::memcpy(&header_, bytes_.data(), sizeof header_);
    ASSERT_EQ(bytes_[EI_CLASS], ELFCLASS64);
  }
  // Works on a copy, so bytes_ stays intact and one case can't affect the next.
  std::vector<unsigned char> WithHeader(const Elf64_Ehdr& header) const {
    auto copy = bytes_;
    std::memcpy(copy.data(), &header, sizeof header);
    return copy;
  }
  // The index must be below the file's section count. Headers are 64 bytes each, so section 2 is
  // written 128 bytes after e_shoff.
  std::vector<unsigned char> WithSection(std::size_t index, const Elf64_Shdr& section) const {
    auto copy = bytes_;
    std::memcpy(copy.data() + header_.e_shoff + index * sizeof section, &section, sizeof section);
    return copy;
  }
  Elf64_Shdr SectionAt(std::size_t index) const {
    Elf64_Shdr s;
    // Copied out because a byte buffer gives no promise of the alignment the structure needs.
    std::memcpy(&s, bytes_.data() + header_.e_shoff + index * sizeof s, sizeof s);
    return s;
  }
  std::vector<unsigned char> bytes_;
  Elf64_Ehdr header_{};
};

TEST_F(PackageElfDamaged, TheUndamagedFileReads) {
  // The control case: the file parses as it is, so the refusals in the tests below come from the
  // damage done there.
  const ElfFile file = ElfFile::Parse(bytes_);
  EXPECT_TRUE(file.IsSharedObject());
  EXPECT_TRUE(file.Section(".vercano.PACKAGEINFO").has_value());
  EXPECT_FALSE(file.Section(".vercano.NOTHING").has_value());
  EXPECT_FALSE(file.Section(".bss").has_value());  // no bytes in the file
}

// The sizes sit on edges: nothing, inside the magic, the end of e_ident, 63 and 64 bytes around
// the ELF header, the start of the section headers and one byte beyond, and a single byte missing
// at the end.
TEST_F(PackageElfDamaged, CutsAnywhereAreRefused) {
  // Every cut leaves the section headers (at the end of the file) short.
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{EI_NIDENT},
                           sizeof(Elf64_Ehdr) - 1, sizeof(Elf64_Ehdr), bytes_.size() / 3,
                           static_cast<std::size_t>(header_.e_shoff),
                           static_cast<std::size_t>(header_.e_shoff) + 1, bytes_.size() - 1}) {
    std::vector<unsigned char> cut(bytes_.begin(), bytes_.begin() + static_cast<long>(size));
    EXPECT_THROW(ElfFile::Parse(cut), PackageFileError) << "cut to " << size;
  }
}

TEST_F(PackageElfDamaged, HeadersPointingOutsideTheFileAreRefused) {
  std::vector<std::vector<unsigned char>> damaged;
  Elf64_Ehdr h = header_;
  h.e_shoff = bytes_.size();
  damaged.push_back(WithHeader(h));
  // Starts again from the good header each time, so that each copy has one fault and must be
  // refused for that alone.
  h = header_;
  // Equals 2^64 - 9; adding one 64-byte header wraps to 55, which a plain comparison with the file
  // size would accept.
  h.e_shoff = ~Elf64_Off{0} - 8;  // wraps around when added to
  damaged.push_back(WithHeader(h));
  h = header_;
  h.e_shentsize = sizeof(Elf64_Shdr) - 4;
  damaged.push_back(WithHeader(h));
  h = header_;
  h.e_shnum = 0xFFFF;
  damaged.push_back(WithHeader(h));
  h = header_;
  // Valid indexes end at e_shnum - 1, so this is the first one outside.
  h.e_shstrndx = header_.e_shnum;
  damaged.push_back(WithHeader(h));
  h = header_;
  h.e_shoff = 0;
  damaged.push_back(WithHeader(h));
  h = header_;
  h.e_ident[EI_CLASS] = 7;
  damaged.push_back(WithHeader(h));
  h = header_;
  h.e_ident[EI_DATA] = ELFDATA2MSB;
  damaged.push_back(WithHeader(h));

  Elf64_Shdr names = SectionAt(header_.e_shstrndx);
  // The table doesn't start at offset 0, where the ELF header is, so a size equal to the whole
  // file runs past its end.
  names.sh_size = bytes_.size();
  damaged.push_back(WithSection(header_.e_shstrndx, names));

  Elf64_Shdr one = SectionAt(1);
  // The first offset behind the name table, so the name has no byte to start from.
  one.sh_name = static_cast<Elf64_Word>(SectionAt(header_.e_shstrndx).sh_size);
  damaged.push_back(WithSection(1, one));
  one = SectionAt(1);
  // A type with bytes in the file, so that its range matters whatever the section was before.
  one.sh_type = SHT_PROGBITS;
  // Four bytes are left from here and eight are claimed.
  one.sh_offset = bytes_.size() - 4;
  one.sh_size = 8;
  damaged.push_back(WithSection(1, one));
  // The size is still 8, so offset plus size wraps round to 7.
  one.sh_offset = ~Elf64_Off{0};
  damaged.push_back(WithSection(1, one));

  for (std::size_t i = 0; i < damaged.size(); ++i) {
    EXPECT_THROW(ElfFile::Parse(damaged[i]), PackageFileError) << "damage " << i;
  }
}

// A small ELF file built here: a null section, the name table and one
// resource section; 32- or 64-bit, optionally with the section count and
// name table index in the first section header.
template <typename Ehdr, typename Shdr>
std::vector<unsigned char> SmallElf(unsigned char elfClass, bool extendedNumbering,
                                    const std::string& payload) {
  // The length is given because the text contains NULs and would otherwise end at the first.
  // Offset 0 is the empty name, 1 is ".shstrtab", 11 is ".vercano.PACKAGEINFO", and its NUL at 31
  // closes the 32 bytes.
  const std::string names = std::string("\0.shstrtab\0.vercano.PACKAGEINFO\0", 32);
  Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = elfClass;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_DYN;
  h.e_ehsize = sizeof(Ehdr);
  h.e_shentsize = sizeof(Shdr);
  const std::size_t namesAt = sizeof(Ehdr);
  const std::size_t payloadAt = namesAt + names.size();
  // Header, names, payload and section headers follow one another without padding. In 64 bits with
  // a 13-byte payload they start at 0, 64, 96 and 109.
  h.e_shoff = payloadAt + payload.size();
  // A count of 0 and SHN_XINDEX send the reader to the first section header, where sh_size holds
  // the real count and sh_link the real index.
  h.e_shnum = extendedNumbering ? 0 : 3;
  h.e_shstrndx = extendedNumbering ? SHN_XINDEX : 1;

  Shdr sections[3]{};
  if (extendedNumbering) {
    sections[0].sh_size = 3;
    sections[0].sh_link = 1;
  }
  sections[1].sh_name = 1;
  sections[1].sh_type = SHT_STRTAB;
  sections[1].sh_offset = namesAt;
  sections[1].sh_size = names.size();
  sections[2].sh_name = 11;
  sections[2].sh_type = SHT_PROGBITS;
  sections[2].sh_offset = payloadAt;
  sections[2].sh_size = payload.size();

  std::vector<unsigned char> bytes(h.e_shoff + sizeof sections);
  std::memcpy(bytes.data(), &h, sizeof h);
  std::memcpy(bytes.data() + namesAt, names.data(), names.size());
  std::memcpy(bytes.data() + payloadAt, payload.data(), payload.size());
  // Copied as bytes, since the headers may start at an odd offset such as 109.
  std::memcpy(bytes.data() + h.e_shoff, sections, sizeof sections);
  return bytes;
}

TEST(PackageElfSmall, ThirtyTwoAndSixtyFourBitWithBothNumberings) {
  const std::string payload = "payload bytes";
  const std::vector<std::vector<unsigned char>> files = {
      SmallElf<Elf32_Ehdr, Elf32_Shdr>(ELFCLASS32, false, payload),
      SmallElf<Elf32_Ehdr, Elf32_Shdr>(ELFCLASS32, true, payload),
      SmallElf<Elf64_Ehdr, Elf64_Shdr>(ELFCLASS64, false, payload),
      SmallElf<Elf64_Ehdr, Elf64_Shdr>(ELFCLASS64, true, payload),
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ElfFile file = ElfFile::Parse(files[i]);
    // The null section counts as well; its sh_name of 0 reads as the empty name.
    EXPECT_EQ(file.SectionNames(),
              (std::vector<std::string>{"", ".shstrtab", ".vercano.PACKAGEINFO"}))
        << "file " << i;
    const auto section = file.Section(".vercano.PACKAGEINFO");
    ASSERT_TRUE(section.has_value()) << "file " << i;
    EXPECT_EQ(std::string(section->begin(), section->end()), payload) << "file " << i;
  }
}

TEST(PackageElfSmall, UnterminatedNameIsRefused) {
  auto bytes = SmallElf<Elf64_Ehdr, Elf64_Shdr>(ELFCLASS64, false, "x");
  // Overwrite the name table's last NUL.
  bytes[sizeof(Elf64_Ehdr) + 31] = 'X';
  // The last name now runs from offset 11 to the end of its table without a NUL. All offsets and
  // sizes are still in range, so only a check for the terminator can refuse it.
  EXPECT_THROW(ElfFile::Parse(bytes), PackageFileError);
}

}  // namespace
