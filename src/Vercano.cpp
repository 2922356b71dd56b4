// The package unit: the unit table and the package's entry points.
#include "vercano/Vercano.h"

namespace vercano {
namespace {

using platform::TPackageInfoTable;
using platform::TPackageUnitEntry;
using platform::TPlatformUnit;
using platform::TUnitInitCount;

// The package's own units keep only their initialization counts.
constinit TUnitInitCount sysInitUnit;
// With constinit the counters are set up at compile time, so no start-up code of this file can
// reset a count after an entry point has run.
constinit TUnitInitCount vercanoUnit;
constinit TUnitInitCount hiloBannerUnit;
constinit TUnitInitCount webbannerUnit;
constinit TUnitInitCount hiloUnit;

// The table holds plain function pointers, so each counter gets free functions that forward to it.
// These four stay local to the file; the other units' functions have C linkage below.
void SysInit_initialization() { sysInitUnit.Initialization(); }
void SysInit_Finalization() { sysInitUnit.Finalization(); }
void Vercano_initialization() { vercanoUnit.Initialization(); }
void Vercano_Finalization() { vercanoUnit.Finalization(); }

// Makes one table row from the unit's pair of functions, so an initialization cannot be paired
// with another unit's finalization.
template <TPlatformUnit Unit>
constexpr TPackageUnitEntry PlatformUnit() {
  return {&platform::UnitInitialization<Unit>, &platform::UnitFinalization<Unit>};
}

// Initialization order: the framework units the package uses, each after
// the units it builds on, then the package's own units, Hilo last.
constinit const TPackageUnitEntry unitEntries[] = {
    PlatformUnit<TPlatformUnit::System>(),
    {&SysInit_initialization, &SysInit_Finalization},
    PlatformUnit<TPlatformUnit::Windows>(),
    PlatformUnit<TPlatformUnit::SysUtils>(),
    PlatformUnit<TPlatformUnit::Package>(),
    PlatformUnit<TPlatformUnit::Classes>(),
    PlatformUnit<TPlatformUnit::TypInfo>(),
    PlatformUnit<TPlatformUnit::Forms>(),
    PlatformUnit<TPlatformUnit::Graphics>(),
    PlatformUnit<TPlatformUnit::Browser>(),
    PlatformUnit<TPlatformUnit::Http>(),
    PlatformUnit<TPlatformUnit::WinInet>(),
    PlatformUnit<TPlatformUnit::WinSock>(),
    PlatformUnit<TPlatformUnit::Designer>(),
    {&Vercano_initialization, &Vercano_Finalization},
    {&HiloBanner_initialization, &HiloBanner_Finalization},
    {&webbanner_initialization, &webbanner_Finalization},
    {&Hilo_initialization, &Hilo_Finalization},
};

// The count comes from the array, so a new row is included without a second edit.
constinit const TPackageInfoTable unitTable = {
    static_cast<std::int32_t>(std::size(unitEntries)),
    unitEntries,
};

}  // namespace
}  // namespace vercano

extern "C" {

// Defined outside the namespace with C linkage, under the unmangled names that the table above
// refers to.
void HiloBanner_initialization() { vercano::hiloBannerUnit.Initialization(); }
void HiloBanner_Finalization() { vercano::hiloBannerUnit.Finalization(); }
void webbanner_initialization() { vercano::webbannerUnit.Initialization(); }
void webbanner_Finalization() { vercano::webbannerUnit.Finalization(); }
void Hilo_initialization() { vercano::hiloUnit.Initialization(); }
void Hilo_Finalization() { vercano::hiloUnit.Finalization(); }

// Initialize and Finalize pass the same table, so both work on the same set of units.
void Initialize() { vercano::platform::InitializePackage(vercano::unitTable); }

void Finalize() { vercano::platform::FinalizePackage(vercano::unitTable); }

// Points to a constant with static storage: the caller reads it and must not free it.
const vercano::platform::TPackageInfoTable* GetPackageInfoTable() { return &vercano::unitTable; }

}  // extern "C"
