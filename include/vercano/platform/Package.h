// The package loader: a package's unit table, the runners that initialize
// and finalize its units, and the per-unit initialization counts.
#pragma once

#include "vercano/Export.h"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace vercano::platform {

// A unit's initialization or finalization entry point.
using TUnitEntryPoint = void (*)();

// One unit of a package's unit table.
struct VERCANO_PLATFORM_API TPackageUnitEntry {
  TUnitEntryPoint Init;
  TUnitEntryPoint FInit;
};

// The unit table a package hands out: its units in initialization order.
struct VERCANO_PLATFORM_API TPackageInfoTable {
  std::int32_t UnitCount;
  const TPackageUnitEntry* UnitInfo;
};

// Runs the initialization entries in table order. When one raises, the
// units already initialized are finalized again, in reverse order, and the
// exception goes on to the caller.
VERCANO_PLATFORM_API void InitializePackage(const TPackageInfoTable& table);
// Takes the classes the package registered off the palette and out of the
// class registry (see UnregisterModuleClasses), then runs the finalization
// entries in reverse table order.
VERCANO_PLATFORM_API void FinalizePackage(const TPackageInfoTable& table);

// How many loaded packages have initialized a unit. Initialization counts
// up; finalization counts down and never below 0. A unit whose entries do
// nothing else keeps only this count.
class VERCANO_PLATFORM_API TUnitInitCount {
 public:
  constexpr TUnitInitCount() = default;
  void Initialization();
  void Finalization();
  int Count() const;

 private:
  std::atomic<int> count_{0};
};

// The framework layer's own units, in the order they initialize.
enum class TPlatformUnit : int {
  System,
  Windows,
  SysUtils,
  Package,
  Classes,
  TypInfo,
  Forms,
  Graphics,
  Browser,
  Http,
  WinInet,
  WinSock,
  Designer,
};
inline constexpr int PlatformUnitCount = static_cast<int>(TPlatformUnit::Designer) + 1;

// The entry points of a framework unit, for packages' unit tables:
//   {&UnitInitialization<TPlatformUnit::Classes>, &UnitFinalization<...>}
template <TPlatformUnit Unit>
VERCANO_PLATFORM_API void UnitInitialization();
template <TPlatformUnit Unit>
VERCANO_PLATFORM_API void UnitFinalization();

// The unit's name ("Classes") and current initialization count.
VERCANO_PLATFORM_API std::string_view PlatformUnitName(TPlatformUnit unit);
VERCANO_PLATFORM_API int PlatformUnitInitCount(TPlatformUnit unit);

}  // namespace vercano::platform
