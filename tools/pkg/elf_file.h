// Reads the named sections of an ELF file from disk, without loading it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vercano::pkg {

// The file is missing, unreadable, or not a package (not ELF, malformed,
// or without the package's resources). The designer host answers it with
// exit code 2.
class PackageFileError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ElfFile {
 public:
  // Reads and checks the whole file; PackageFileError when it cannot.
  static ElfFile Read(const std::string& path);
  // Checks bytes already in memory.
  static ElfFile Parse(std::vector<unsigned char> bytes);

  // The contents of the first section of that name, or none when there is
  // no such section or it has no bytes in the file.
  std::optional<std::span<const unsigned char>> Section(std::string_view name) const;
  // The names of all sections, in file order.
  std::vector<std::string> SectionNames() const;
  // ET_DYN: a shared library (or a position-independent program).
  bool IsSharedObject() const { return type_ == 3; }

 private:
  struct SectionEntry {
    std::string name;
    bool hasBytes;
    std::uint64_t offset;
    std::uint64_t size;
  };
  template <typename Ehdr, typename Shdr>
  void ParseAs();

  std::vector<unsigned char> bytes_;
  std::vector<SectionEntry> sections_;
  std::uint16_t type_ = 0;
};

}  // namespace vercano::pkg
