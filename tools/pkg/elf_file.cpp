// ELF section headers, read with every offset and size checked against the
// file before it is used.
#include "elf_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "file_descriptor.h"

namespace vercano::pkg {

namespace {

// Larger files are not packages; refusing them keeps a stray path from
// reading gigabytes.
constexpr std::uint64_t maxFileSize = std::uint64_t{1} << 30;

// Never returns, so callers can use a checked value straight after the call. The exception type is
// the one Read catches to put the path in front of the message.
[[noreturn]] void Malformed(const std::string& what) {
  throw PackageFileError("malformed ELF file: " + what);
}

// True when [offset, offset + size) lies inside a file of fileSize bytes.
bool InFile(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
  // Compares by subtraction because offset + size could wrap around for values taken from a
  // damaged file. The first test keeps fileSize - offset from going below zero. With a 100-byte
  // file, offset 90 and size 20 fail because 20 > 10, while offset 100 with size 0 passes.
  return offset <= fileSize && size <= fileSize - offset;
}

// Called only once S_ISREG has failed, so the fallback never describes an ordinary file.
const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

// Copies the structure out instead of casting a pointer, since an offset from the file need not be
// aligned for T. T must be trivially copyable.
template <typename T>
T ReadAt(const std::vector<unsigned char>& bytes, std::uint64_t offset) {
  if (!InFile(offset, sizeof(T), bytes.size())) Malformed("structure past the end of the file");
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace

ElfFile ElfFile::Read(const std::string& path) {
  // Opened without waiting, so a FIFO is named rather than read forever.
  const tools::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) throw PackageFileError("cannot open " + path + ": " + std::strerror(errno));
  struct stat status {};
  // Asks about the open descriptor, not the path, so the type and size belong to the very file
  // read below even if the path is replaced meanwhile.
  if (::fstat(file.get(), &status) != 0) throw PackageFileError("cannot read " + path + ": " + std::strerror(errno));
  if (!S_ISREG(status.st_mode)) throw PackageFileError(path + " is " + FileKind(status.st_mode) + ", not a library file");
  if (static_cast<std::uint64_t>(status.st_size) > maxFileSize) {
    throw PackageFileError(path + " is too large to be a package");
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(status.st_size));
  std::size_t done = 0;
  // One read may return fewer bytes than asked for, so the loop goes on until the size seen by
  // fstat is reached. Bytes appended to the file after that are not read.
  while (done < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw PackageFileError("cannot read " + path + ": " + std::strerror(errno));
    if (got == 0) break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(got);
  }
  // Drops the unread tail, so that Parse checks offsets against the bytes that really arrived and
  // not against zero filling.
  bytes.resize(done);
  // Parse knows no path, so it is added here, giving "PATH: not an ELF file". The errors thrown
  // above name the path themselves and stay outside this try.
  try {
    return Parse(std::move(bytes));
  } catch (const PackageFileError& e) {
    throw PackageFileError(path + ": " + e.what());
  }
}

ElfFile ElfFile::Parse(std::vector<unsigned char> bytes) {
  ElfFile file;
  file.bytes_ = std::move(bytes);
  const auto& b = file.bytes_;
  // The size test comes first: it makes the magic comparison and the EI_DATA and EI_CLASS lookups
  // below stay inside the buffer. An empty file ends here too.
  if (b.size() < EI_NIDENT || std::memcmp(b.data(), ELFMAG, SELFMAG) != 0) {
    throw PackageFileError("not an ELF file");
  }
  // The structures are copied as they lie, so the file's byte order must
  // be this machine's.
  const bool littleHost = std::endian::native == std::endian::little;
  if (b[EI_DATA] != (littleHost ? ELFDATA2LSB : ELFDATA2MSB)) {
    throw PackageFileError("ELF file of another byte order");
  }
  // The class decides the width of the header fields, so it must be known before any structure is
  // read.
  if (b[EI_CLASS] == ELFCLASS64) {
    file.ParseAs<Elf64_Ehdr, Elf64_Shdr>();
  } else if (b[EI_CLASS] == ELFCLASS32) {
    file.ParseAs<Elf32_Ehdr, Elf32_Shdr>();
  } else {
    throw PackageFileError("ELF file of unknown class");
  }
  return file;
}

// Fills type_ and sections_ from bytes_, which Parse must have set before. Every range is checked
// here once, so Section can hand out spans without checking again.
template <typename Ehdr, typename Shdr>
void ElfFile::ParseAs() {
  const auto header = ReadAt<Ehdr>(bytes_, 0);
  type_ = header.e_type;
  // Offset 0 means there is no table; going on would read the ELF header itself as a section
  // header.
  if (header.e_shoff == 0) Malformed("no section headers");
  if (header.e_shentsize != sizeof(Shdr)) Malformed("unexpected section header size");

  // With many sections the real count and string table index live in the
  // first section header.
  const auto first = ReadAt<Shdr>(bytes_, header.e_shoff);
  std::uint64_t count = header.e_shnum;
  if (count == 0) count = first.sh_size;
  std::uint64_t namesIndex = header.e_shstrndx;
  if (namesIndex == SHN_XINDEX) namesIndex = first.sh_link;

  // The division bounds count before it is multiplied, so the product cannot overflow. With
  // 64-byte headers, a 6400-byte file allows at most 100 sections. This also limits the reserve
  // below and keeps the offsets in sectionAt within the file.
  if (count > bytes_.size() / sizeof(Shdr) ||
      !InFile(header.e_shoff, count * sizeof(Shdr), bytes_.size())) {
    Malformed("section header table past the end of the file");
  }
  if (namesIndex == SHN_UNDEF || namesIndex >= count) Malformed("no section name table");

  auto sectionAt = [&](std::uint64_t index) {
    return ReadAt<Shdr>(bytes_, header.e_shoff + index * sizeof(Shdr));
  };
  const Shdr names = sectionAt(namesIndex);
  // A SHT_NOBITS section occupies no space in the file, so its offset and size say nothing about
  // readable bytes.
  if (names.sh_type == SHT_NOBITS || !InFile(names.sh_offset, names.sh_size, bytes_.size())) {
    Malformed("section name table past the end of the file");
  }
  const char* nameTable = reinterpret_cast<const char*>(bytes_.data() + names.sh_offset);
  const std::uint64_t nameTableSize = names.sh_size;

  sections_.clear();
  sections_.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const Shdr s = sectionAt(i);
    // Entry 0 is the reserved null section; its name offset 0 is accepted even when the name table
    // is empty, and its name then stays empty.
    if (s.sh_name >= nameTableSize && !(i == 0 && s.sh_name == 0)) {
      Malformed("section name outside the name table");
    }
    std::string name;
    if (s.sh_name < nameTableSize) {
      const char* start = nameTable + s.sh_name;
      // The search stops at the end of the table: for a name at offset 15 of a 20-byte table it
      // looks at 5 bytes.
      const void* end = std::memchr(start, '\0', nameTableSize - s.sh_name);
      if (end == nullptr) Malformed("unterminated section name");
      name.assign(start, static_cast<const char*>(end));
    }
    // Sections such as .bss have a size but no file contents, so their range is not checked and
    // Section returns none for them.
    const bool hasBytes = s.sh_type != SHT_NOBITS && s.sh_type != SHT_NULL;
    if (hasBytes && !InFile(s.sh_offset, s.sh_size, bytes_.size())) {
      Malformed("section " + name + " past the end of the file");
    }
    sections_.push_back(SectionEntry{std::move(name), hasBytes, s.sh_offset, s.sh_size});
  }
}

// The span points into bytes_, so it is valid only while this object lives and keeps its buffer.
// The first match decides, even if it has no bytes and a later section shares the name. An empty
// section yields an empty span, which differs from none.
std::optional<std::span<const unsigned char>> ElfFile::Section(std::string_view name) const {
  for (const SectionEntry& s : sections_) {
    if (s.name != name) continue;
    if (!s.hasBytes) return std::nullopt;
    return std::span<const unsigned char>(bytes_.data() + s.offset,
                                          static_cast<std::size_t>(s.size));
  }
  return std::nullopt;
}

// Returns copies that outlive the object; empty and repeated names are kept.
std::vector<std::string> ElfFile::SectionNames() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const SectionEntry& s : sections_) names.push_back(s.name);
  return names;
}

}  // namespace vercano::pkg
