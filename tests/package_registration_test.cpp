// Registration with the designer, the unit table and the package loader,
// in the test's own process.
#include <ostream>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "vercano/ClassInfo.h"
#include "vercano/Vercano.h"
#include "vercano/webbanner.h"
#include "vercano/webbanner_register.h"
#include "vercano/platform/Designer.h"
#include "vercano/platform/Package.h"

namespace {

using namespace vercano::platform;

// Flattens the palette into page and class-name pairs, so that the registration tests can compare
// its whole content, order and repeats included. The tests after them recognize the entries of the
// package's unit table by their function addresses and watch the framework's per-unit counts rise
// and fall. The last ones feed small tables to the loader, whose functions write to a shared log.
// Palette, counts and log belong to the whole process, so a test has to put back or clear what it
// touches.
std::vector<std::pair<std::string, std::string>> PaletteEntries() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const TPalettePage& page : Palette()) {
    for (TComponentClass cls : page.Classes) entries.emplace_back(page.Name, cls->ClassName);
  }
  return entries;
}

// A component class of this test program's own module.
class TLocalComponent : public TComponent {
 public:
  using TComponent::TComponent;
};
constinit const TClassInfo localClass("TLocalComponent", &TComponentInfo, typeid(TLocalComponent),
                                      {}, [](TComponent* owner) -> std::unique_ptr<TComponent> {
                                        return std::make_unique<TLocalComponent>(owner);
                                      });

// Each test starts and ends with an empty palette.
class PackageRegistration : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, so no test compares a palette that already held
  // something; TearDown() still runs.
  void SetUp() override { ASSERT_TRUE(Palette().empty()); }
  void TearDown() override {
    // An address stands for the module that contains it: localClass lies in this test program, the
    // unit table in the package. Both are cleared here because a test may register without calling
    // Finalize(), or stop early at a failed assertion.
    UnregisterModuleClasses(&localClass);
    UnregisterModuleClasses(GetPackageInfoTable());
  }
};

TEST_F(PackageRegistration, InstallingPutsExactlyVercanoWebOnPirvo) {
  Initialize();
  // The designer finds the procedure by the unit's name.
  auto registerUnit = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "webbanner_Register"));
  // Has to be an assertion that ends the test, since the next line calls through the pointer.
  ASSERT_NE(registerUnit, nullptr);
  registerUnit();

  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(PaletteEntries(), (Entries{{"Pirvo", "VercanoWeb"}}));
  EXPECT_EQ(GetClass("VercanoWeb"), &vercano::VercanoWebTypeInfo::ClassInfo);
  // Neither class may become known as a side effect of registering VercanoWeb.
  EXPECT_EQ(GetClass("THiloBanner"), nullptr);
  EXPECT_EQ(GetClass("THilo"), nullptr);

  // The palette's class reference creates the component.
  std::unique_ptr<TComponent> created = Palette()[0].Classes[0]->Create(nullptr);
  EXPECT_NE(dynamic_cast<vercano::VercanoWeb*>(created.get()), nullptr);
  EXPECT_EQ(ClassOf(*created), &vercano::VercanoWebTypeInfo::ClassInfo);
  // Destroyed by hand while the package's units are still initialized; at the end of the scope it
  // would go only after Finalize().
  created.reset();

  Finalize();
  EXPECT_TRUE(Palette().empty());
  EXPECT_EQ(GetClass("VercanoWeb"), nullptr);
}

TEST_F(PackageRegistration, RegisteringTwiceKeepsOneEntry) {
  // Registers without Initialize(), so there is no Finalize() to take the entry off; TearDown()
  // does that.
  vercano::Register();
  vercano::Register();
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(PaletteEntries(), (Entries{{"Pirvo", "VercanoWeb"}}));
}

TEST_F(PackageRegistration, FinalizingTakesOffOnlyThePackagesClasses) {
  Initialize();
  vercano::Register();
  // Shares the page with the package's class, so finalizing has to pick single classes out of a
  // page and cannot drop the page as a whole.
  RegisterComponents("Pirvo", {&localClass});
  RegisterComponents("Local", {&localClass});
  Finalize();
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(PaletteEntries(), (Entries{{"Pirvo", "TLocalComponent"}, {"Local", "TLocalComponent"}}));
  EXPECT_EQ(GetClass("VercanoWeb"), nullptr);
  // The lower-case spelling shows that a class is found by name whatever its case.
  EXPECT_EQ(GetClass("tlocalcomponent"), &localClass);
}

// One call that must be refused. Every list starts with the valid VercanoWeb class, so a
// registration that added classes while still checking the rest would leave it behind and be
// noticed.
struct RefusedCase {
  const char* name;
  const char* page;
  std::vector<TComponentClass> classes;
  // Named in test listings by its case name, not by its bytes.
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class PackageRegistrationRefused : public ::testing::TestWithParam<RefusedCase> {
 protected:
  // Only the class registered ahead of the refused call has to go, since that call must add
  // nothing.
  void TearDown() override { UnregisterModuleClasses(&localClass); }
};

// Same name as localClass, another class.
constinit const TClassInfo impostorClass("TLocalComponent", &TComponentInfo, typeid(TComponent),
                                         {}, [](TComponent* owner) {
                                           return std::make_unique<TComponent>(owner);
                                         });

TEST_P(PackageRegistrationRefused, RegistersNoneOfTheClasses) {
  // Occupies the name TLocalComponent for the case with impostorClass, and gives the comparison
  // below a palette that isn't empty.
  RegisterComponents("Local", {&localClass});
  const auto before = PaletteEntries();
  EXPECT_THROW(RegisterComponents(GetParam().page, GetParam().classes), EComponentError);
  EXPECT_EQ(PaletteEntries(), before);
  EXPECT_EQ(GetClass("VercanoWeb"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PackageRegistrationRefused,
    ::testing::Values(
        RefusedCase{"ThreadClassIsNoComponent", "Pirvo",
                    {&vercano::VercanoWebTypeInfo::ClassInfo,
                     &vercano::THiloBannerTypeInfo::ClassInfo}},
        RefusedCase{"NullClass", "Pirvo", {&vercano::VercanoWebTypeInfo::ClassInfo, nullptr}},
        RefusedCase{"EmptyPageName", "", {&vercano::VercanoWebTypeInfo::ClassInfo}},
        RefusedCase{"NameTakenByAnotherClass", "Pirvo",
                    {&vercano::VercanoWebTypeInfo::ClassInfo, &impostorClass}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// --- The unit table ------------------------------------------------------------

TPackageUnitEntry PlatformEntry(int unit) {
  // Units are template arguments, so a number known only at run time needs one case per unit to
  // reach its pair of functions.
  switch (static_cast<TPlatformUnit>(unit)) {
#define VERCANO_UNIT(name)   \
  case TPlatformUnit::name: \
    return {&UnitInitialization<TPlatformUnit::name>, &UnitFinalization<TPlatformUnit::name>};
    VERCANO_UNIT(System)
    VERCANO_UNIT(Windows)
    VERCANO_UNIT(SysUtils)
    VERCANO_UNIT(Package)
    VERCANO_UNIT(Classes)
    VERCANO_UNIT(TypInfo)
    VERCANO_UNIT(Forms)
    VERCANO_UNIT(Graphics)
    VERCANO_UNIT(Browser)
    VERCANO_UNIT(Http)
    VERCANO_UNIT(WinInet)
    VERCANO_UNIT(WinSock)
    VERCANO_UNIT(Designer)
#undef VERCANO_UNIT
  }
  // Reached only for a number that is no unit of the list above; callers stay below
  // PlatformUnitCount.
  return {nullptr, nullptr};
}

// Both addresses must agree. This identifies a unit only because a function has one address
// throughout the process, whether the package or this program takes it.
bool SameEntry(const TPackageUnitEntry& a, const TPackageUnitEntry& b) {
  return a.Init == b.Init && a.FInit == b.FInit;
}

// The name of a unit table entry: a framework unit, one of the package's
// three exported units, or "internal" for the start-up and package units,
// whose entry points the package does not export.
std::string EntryName(const TPackageUnitEntry& entry) {
  static constexpr const char* platformNames[] = {"System",  "Windows",  "SysUtils", "Package",
                                                   "Classes", "TypInfo",  "Forms",    "Graphics",
                                                   "Browser", "Http",     "WinInet",  "WinSock",
                                                   "Designer"};
  // The names are indexed by unit number, so they must stand in TPlatformUnit's order; this check
  // ties only their count.
  static_assert(std::size(platformNames) == PlatformUnitCount);
  for (int unit = 0; unit < PlatformUnitCount; ++unit) {
    if (SameEntry(entry, PlatformEntry(unit))) return platformNames[unit];
  }
  if (SameEntry(entry, {&HiloBanner_initialization, &HiloBanner_Finalization})) return "HiloBanner";
  if (SameEntry(entry, {&webbanner_initialization, &webbanner_Finalization})) return "webbanner";
  if (SameEntry(entry, {&Hilo_initialization, &Hilo_Finalization})) return "Hilo";
  return "internal";
}

// One entry per unit the package uses on this framework layer, in
// initialization order: SysInit right after System, the package unit
// before its three own units.
TEST(PackageUnitTable, HoldsTheEighteenUnitsByName) {
  const TPackageInfoTable* table = GetPackageInfoTable();
  ASSERT_NE(table, nullptr);
  // 13 framework units, the start-up unit, the package unit and the package's three own units make
  // 18.
  ASSERT_EQ(table->UnitCount, 18);
  std::vector<std::string> names;
  for (int i = 0; i < table->UnitCount; ++i) names.push_back(EntryName(table->UnitInfo[i]));
  const std::vector<std::string> expected = {
      "System",  "internal", "Windows", "SysUtils", "Package",  "Classes",
      "TypInfo", "Forms",    "Graphics", "Browser", "Http",     "WinInet",
      "WinSock", "Designer", "internal", "HiloBanner", "webbanner", "Hilo"};
  EXPECT_EQ(names, expected);
}

TEST(PackageUnitTable, FrameworkUnitsInOrderThenThePackagesOwnWithHiloLast) {
  const TPackageInfoTable* table = GetPackageInfoTable();
  ASSERT_NE(table, nullptr);
  // Keeps the n - 3 index below in range, with at least one entry ahead of the last three.
  ASSERT_GE(table->UnitCount, 4);
  std::vector<TPackageUnitEntry> entries(table->UnitInfo, table->UnitInfo + table->UnitCount);

  // Every framework unit exactly once, in the framework's order.
  int lastPlatform = -1;
  // The unit number expected next. System at entry 0 moves it to 1; the start-up unit at entry 1
  // matches nothing and leaves it; Windows at entry 2 must then be 1. A repeated or skipped unit
  // breaks the equality.
  int nextUnit = 0;
  for (int i = 0; i < table->UnitCount; ++i) {
    for (int unit = 0; unit < PlatformUnitCount; ++unit) {
      if (!SameEntry(entries[static_cast<std::size_t>(i)], PlatformEntry(unit))) continue;
      EXPECT_EQ(unit, nextUnit) << "entry " << i;
      nextUnit = unit + 1;
      lastPlatform = i;
    }
  }
  // Catches units missing at the end, which the loop can't notice.
  EXPECT_EQ(nextUnit, PlatformUnitCount);

  const TPackageUnitEntry hiloBanner{&HiloBanner_initialization, &HiloBanner_Finalization};
  const TPackageUnitEntry webbanner{&webbanner_initialization, &webbanner_Finalization};
  const TPackageUnitEntry hilo{&Hilo_initialization, &Hilo_Finalization};
  const auto n = entries.size();
  EXPECT_TRUE(SameEntry(entries[n - 3], hiloBanner));
  EXPECT_TRUE(SameEntry(entries[n - 2], webbanner));
  EXPECT_TRUE(SameEntry(entries[n - 1], hilo));
  // With 18 entries the last framework unit, Designer, is at 13, below the 15 where the package's
  // own three begin.
  EXPECT_LT(lastPlatform, static_cast<int>(n) - 3);
  for (const TPackageUnitEntry& e : entries) {
    EXPECT_NE(e.Init, nullptr);
    EXPECT_NE(e.FInit, nullptr);
  }
}

std::vector<int> PlatformCounts() {
  std::vector<int> counts;
  for (int unit = 0; unit < PlatformUnitCount; ++unit) {
    counts.push_back(PlatformUnitInitCount(static_cast<TPlatformUnit>(unit)));
  }
  return counts;
}

TEST(PackageUnitTable, InitializeAndFinalizeKeepEveryFrameworkUnitsCount) {
  // Expectations are built from this snapshot and not from zero, since units may already be
  // initialized in this process.
  const std::vector<int> before = PlatformCounts();
  std::vector<int> once = before;
  for (int& c : once) ++c;
  std::vector<int> twice = once;
  for (int& c : twice) ++c;

  Initialize();
  EXPECT_EQ(PlatformCounts(), once);
  Initialize();  // a second package using the same units
  EXPECT_EQ(PlatformCounts(), twice);
  Finalize();
  EXPECT_EQ(PlatformCounts(), once);
  Finalize();
  EXPECT_EQ(PlatformCounts(), before);
  Finalize();  // unbalanced: stays at the floor
  EXPECT_EQ(PlatformCounts(), before);
}

// --- The loader ----------------------------------------------------------------

std::vector<std::string> calls;
void InitA() { calls.push_back("init A"); }
void FinitA() { calls.push_back("finit A"); }
void InitB() { calls.push_back("init B"); }
void FinitB() { calls.push_back("finit B"); }
// Logs before it throws, so the log shows that the unit was tried.
void InitFails() {
  calls.push_back("init C");
  throw std::runtime_error("unit C cannot start");
}
void FinitC() { calls.push_back("finit C"); }

TEST(PackageLoader, RunsInitializationsInOrderAndFinalizationsInReverse) {
  const TPackageUnitEntry units[] = {{&InitA, &FinitA}, {&InitB, &FinitB}};
  const TPackageInfoTable table{2, units};
  // The log is shared by the loader tests and would still hold the calls of an earlier one.
  calls.clear();
  InitializePackage(table);
  FinalizePackage(table);
  EXPECT_EQ(calls, (std::vector<std::string>{"init A", "init B", "finit B", "finit A"}));
}

TEST(PackageLoader, AFailedInitializationUndoesTheUnitsBeforeIt) {
  // The fourth entry repeats unit A, so a loader that went on after the failure would log a second
  // "init A". "finit C" must not appear either: unit C never finished starting, so only B and A
  // are undone, in reverse.
  const TPackageUnitEntry units[] = {
      {&InitA, &FinitA}, {&InitB, &FinitB}, {&InitFails, &FinitC}, {&InitA, &FinitA}};
  const TPackageInfoTable table{4, units};
  calls.clear();
  EXPECT_THROW(InitializePackage(table), std::runtime_error);
  EXPECT_EQ(calls, (std::vector<std::string>{"init A", "init B", "init C", "finit B", "finit A"}));
}

}  // namespace
