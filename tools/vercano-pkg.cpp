// vercano-pkg: a designer host for packages.
//   vercano-pkg info LIB      package information, version record and icon,
//                             read from the file without loading it
//   vercano-pkg install LIB   load, initialize, register, show the palette,
//                             finalize, unload, and check nothing was left
// Exit codes: 0 done, 1 the install failed or left something behind, 2 the
// library is missing or not a package, or the command line is wrong.
#include <iostream>
#include <string>
#include <string_view>

#include "vercano-pkg-elf.h"
#include "vercano-pkg-install.h"
#include "vercano-pkg-records.h"
#include "vercano/Vercano.h"

namespace {

using vercano::pkg::ElfFile;
using vercano::pkg::PackageFileError;

std::span<const unsigned char> RequireResource(const ElfFile& file, const std::string& path,
                                               std::string_view name) {
  const auto section =
      file.Section(std::string(vercano::ResourceSectionPrefix) + std::string(name));
  if (!section) throw PackageFileError(path + " is not a package (no " + std::string(name) + ")");
  return *section;
}

int ShowInfo(const std::string& path) {
  std::string text;
  try {
    const ElfFile file = ElfFile::Read(path);
    using namespace vercano::pkg;
    const auto info = DecodePackageInfo(
        DecodeResource(vercano::PackageInfoResourceName,
                       RequireResource(file, path, vercano::PackageInfoResourceName)));
    const auto version = DecodeVersion(DecodeResource(
        vercano::VersionResourceName, RequireResource(file, path, vercano::VersionResourceName)));
    const auto icon = DecodeIcon(DecodeResource(
        vercano::IconResourceName, RequireResource(file, path, vercano::IconResourceName)));
    text = "Package " + path + "\n" + DescribePackageInfo(info) + DescribeVersion(version) +
           DescribeIcon(icon);
  } catch (const PackageFileError& e) {
    std::cerr << "vercano-pkg: " << e.what() << "\n";
    return 2;
  }
  std::cout << text;
  return 0;
}

int Usage() {
  std::cerr << "usage: vercano-pkg info LIB | vercano-pkg install LIB\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  const std::string_view command = argv[1];
  const std::string path = argv[2];
  if (command == "info") return ShowInfo(path);
  if (command == "install") return vercano::pkg::InstallPackage(path);
  return Usage();
}
