// The package loader and the framework units' entry points.
#include "vercano/platform/Package.h"

#include <array>

#include "vercano/platform/Designer.h"
#include "vercano/platform/Forms.h"

namespace vercano::platform {

void TUnitInitCount::Initialization() { count_.fetch_add(1); }

void TUnitInitCount::Finalization() {
  // An unbalanced finalization leaves the count at 0 rather than below.
  int current = count_.load();
  while (current > 0 && !count_.compare_exchange_weak(current, current - 1)) {
  }
}

int TUnitInitCount::Count() const { return count_.load(); }

void InitializePackage(const TPackageInfoTable& table) {
  std::int32_t done = 0;
  try {
    for (; done < table.UnitCount; ++done) {
      if (table.UnitInfo[done].Init != nullptr) table.UnitInfo[done].Init();
    }
  } catch (...) {
    // Undo what ran, newest first, so a failed load leaves the counts as
    // they were.
    while (done-- > 0) {
      if (table.UnitInfo[done].FInit != nullptr) table.UnitInfo[done].FInit();
    }
    throw;
  }
}

void FinalizePackage(const TPackageInfoTable& table) {
  // The table lives in the package's own module, so its address names the
  // module whose classes must go before the library is unloaded.
  UnregisterModuleClasses(&table);
  for (std::int32_t i = table.UnitCount; i-- > 0;) {
    if (table.UnitInfo[i].FInit != nullptr) table.UnitInfo[i].FInit();
  }
}

namespace {

constexpr std::array<std::string_view, PlatformUnitCount> platformUnitNames = {
    "System", "Windows", "SysUtils", "Package", "Classes", "TypInfo",  "Forms",
    "Graphics", "Browser", "Http", "WinInet", "WinSock", "Designer",
};

// The framework units' counts: the only state their entries keep.
constinit std::array<TUnitInitCount, PlatformUnitCount> platformUnitCounts{};

bool ValidUnit(TPlatformUnit unit) {
  const int index = static_cast<int>(unit);
  return index >= 0 && index < PlatformUnitCount;
}

}  // namespace

template <TPlatformUnit Unit>
void UnitInitialization() {
  platformUnitCounts[static_cast<int>(Unit)].Initialization();
}

template <TPlatformUnit Unit>
void UnitFinalization() {
  TUnitInitCount& count = platformUnitCounts[static_cast<int>(Unit)];
  count.Finalization();
#if defined(_WIN32)
  // On Windows the application ends with the last finalization of Forms:
  // a DLL's exit handlers run under the loader's lock (joining a worker
  // there deadlocks FreeLibrary) or after the process's threads are gone.
  if constexpr (Unit == TPlatformUnit::Forms) {
    if (count.Count() == 0) Application->Shutdown();
  }
#endif
}

std::string_view PlatformUnitName(TPlatformUnit unit) {
  return ValidUnit(unit) ? platformUnitNames[static_cast<int>(unit)] : std::string_view();
}

int PlatformUnitInitCount(TPlatformUnit unit) {
  return ValidUnit(unit) ? platformUnitCounts[static_cast<int>(unit)].Count() : 0;
}

#define VERCANO_PLATFORM_UNIT(name)                              \
  template void UnitInitialization<TPlatformUnit::name>();      \
  template void UnitFinalization<TPlatformUnit::name>();
VERCANO_PLATFORM_UNIT(System)
VERCANO_PLATFORM_UNIT(Windows)
VERCANO_PLATFORM_UNIT(SysUtils)
VERCANO_PLATFORM_UNIT(Package)
VERCANO_PLATFORM_UNIT(Classes)
VERCANO_PLATFORM_UNIT(TypInfo)
VERCANO_PLATFORM_UNIT(Forms)
VERCANO_PLATFORM_UNIT(Graphics)
VERCANO_PLATFORM_UNIT(Browser)
VERCANO_PLATFORM_UNIT(Http)
VERCANO_PLATFORM_UNIT(WinInet)
VERCANO_PLATFORM_UNIT(WinSock)
VERCANO_PLATFORM_UNIT(Designer)
#undef VERCANO_PLATFORM_UNIT

}  // namespace vercano::platform
