// The package unit: the package's entry points, its unit table, and the
// package information, version record and icon that the library carries as
// read-only data.
//
// Loading the library runs no code of the package (all its data is
// constant); Initialize, Register and Finalize are what a host calls:
//
//   handle = dlopen("libVercano.so.1", RTLD_NOW);
//   Initialize();               // every unit's initialization, table order
//   webbanner_Register();       // designer only: VercanoWeb on page Pirvo
//   ...use the classes...
//   Finalize();                 // classes off the palette, units finalized
//   dlclose(handle);
//
// A designer finds the registration procedures by the contained units of
// PACKAGEINFO: each unit U that registers components exports the C symbol
// U_Register (here only webbanner_Register). Unit entry points are the C
// symbols U_initialization and U_Finalization.
//
// ## Resources
//
// Each resource is an ELF section of the library named ".vercano.NAME"
// (ResourceSection), allocated and read-only, so a loader reads it from the
// file without running the library, and PackageResource hands out the same
// bytes from a loaded library. All numbers are little-endian; str8 is a
// u8 length then that many bytes, str16 a u16 length then the bytes.
//
// Every resource starts with a 12-byte header:
//   char[4] magic "VRES"; u16 format (1); u16 language; u32 size
// followed by size bytes of the resource's own layout:
//
// PACKAGEINFO (language 0):
//   u32 flags                      PackageFlag* below
//   u16 count, count x str8        required packages, in load order
//   u16 count, count x {u8 marks; str8 name}
//                                  contained units, marks UnitFlag* below
//
// VERSION (language 0x0C0A):
//   u16[4] file version            major, minor, release, build
//   u16[4] product version
//   u32 file flags, u32 operating system, u32 file type, u32 file subtype
//   u16 language, u16 code page    the string table's translation
//   str8 string table key          language and code page as 8 hex digits
//   u16 count, count x {str8 key; str16 value}
//
// MAINICON (language 0x0C0A), an icon group:
//   u16 count of images, then per image:
//     u8 width, u8 height, u8 colours, u8 bits per pixel, u16 id, u32 size
//     size bytes: colours x {u8 red, green, blue, 0}, then height rows of
//     ceil(width * bits / 8) bytes, top row first, leftmost pixel in the
//     high bits, then height rows of ceil(width / 8) bytes of mask, bit 7
//     leftmost, 1 = transparent.
#pragma once

#include "vercano/Standard.h"

#include <cstdint>
#include <span>
#include <string_view>

#include "vercano/Export.h"
#include "vercano/platform/Package.h"

namespace vercano {

// --- Resource names and layout constants -------------------------------------

inline constexpr std::string_view ResourceSectionPrefix = ".vercano.";
inline constexpr std::string_view PackageInfoResourceName = "PACKAGEINFO";
inline constexpr std::string_view VersionResourceName = "VERSION";
inline constexpr std::string_view IconResourceName = "MAINICON";

inline constexpr std::string_view ResourceMagic = "VRES";
inline constexpr std::uint16_t ResourceFormat = 1;
inline constexpr std::size_t ResourceHeaderSize = 12;

// PACKAGEINFO flags.
inline constexpr std::uint32_t PackageFlagPackageModule = 0x0001;  // a package, not a program
inline constexpr std::uint32_t PackageFlagNeverBuild = 0x0002;     // never built implicitly
inline constexpr std::uint32_t PackageFlagDesignOnly = 0x0004;
inline constexpr std::uint32_t PackageFlagRunOnly = 0x0008;
// Which compiler produced the package, in bits 8 to 11.
inline constexpr std::uint32_t PackageProducerMask = 0x0F00;
inline constexpr std::uint32_t PackageProducerPackageCompiler = 0x0100;

// Contained-unit marks.
inline constexpr std::uint8_t UnitFlagMain = 0x01;      // the package's main unit
inline constexpr std::uint8_t UnitFlagPackage = 0x02;   // the package unit
inline constexpr std::uint8_t UnitFlagImplicit = 0x04;  // contained because a listed unit uses it
inline constexpr std::uint8_t UnitFlagWeak = 0x08;

// Version record values.
inline constexpr std::uint32_t VersionOsWindows32 = 4;
inline constexpr std::uint32_t VersionTypeApplication = 1;

// The bytes of a resource of this library (header included), or an empty
// span for a name it does not carry.
VERCANO_API std::span<const unsigned char> PackageResource(std::string_view name);

}  // namespace vercano

extern "C" {

// Runs every unit's initialization entry, in table order.
VERCANO_API void Initialize();
// Takes the package's classes off the palette and runs every unit's
// finalization entry, in reverse table order.
VERCANO_API void Finalize();
// The unit table: the framework units the package uses, then its own
// units, Hilo last.
VERCANO_API const vercano::platform::TPackageInfoTable* GetPackageInfoTable();

// Entry points of the package's units; each only keeps its unit's
// initialization count.
VERCANO_API void HiloBanner_initialization();
VERCANO_API void HiloBanner_Finalization();
VERCANO_API void webbanner_initialization();
VERCANO_API void webbanner_Finalization();
VERCANO_API void Hilo_initialization();
VERCANO_API void Hilo_Finalization();

}  // extern "C"
