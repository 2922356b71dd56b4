// Loading a package the way a designer installs it, and counting what it
// leaves behind.
#include "vercano-pkg-install.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "vercano-pkg-elf.h"
#include "vercano-pkg-records.h"
#include "vercano/Vercano.h"
#include "vercano/platform/Designer.h"

namespace vercano::pkg {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

// The kernel lists one directory entry per thread of the process; "." and ".." are skipped.
// Returns -1 when the directory cannot be opened.
int CountThreads() {
  DirHandle dir(opendir("/proc/self/task"));
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] != '.') ++count;
  }
  return count;
}

std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> descriptors;
  DirHandle dir(opendir("/proc/self/fd"));
  if (!dir) return descriptors;
  // Left out of the result, since it exists only while this function runs and would show up as an
  // open file in each snapshot.
  const int own = dirfd(dir.get());  // the listing's own descriptor
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    // readlink adds no end marker, so the length it returned bounds the text. A descriptor whose
    // link cannot be read is still recorded, as "?".
    descriptors[fd] = length < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(length));
  }
  return descriptors;
}

// Linux shows a socket's link as "socket:[number]", not as a path.
bool IsSocket(const std::string& target) { return target.rfind("socket:", 0) == 0; }

// Null when the library has no such symbol. Nothing checks that the symbol really has the type
// Function, so the caller must name the right one.
template <typename Function>
Function Lookup(void* library, const std::string& name) {
  return reinterpret_cast<Function>(dlsym(library, name.c_str()));
}

// Whether code or an exception from the package failed a step.
bool Run(const char* step, void (*entry)(), std::ostream& err) {
  try {
    entry();
    return true;
  } catch (const std::exception& e) {
    err << "vercano-pkg: " << step << " failed: " << e.what() << "\n";
  } catch (...) {
    err << "vercano-pkg: " << step << " failed with an unknown exception\n";
  }
  return false;
}

}  // namespace

// Taken three times by InstallPackage: before loading, after Finalize and after unloading. Class
// names are stored as strings of their own, so they can be compared and printed once the library
// is gone.
ProcessState CaptureProcessState() {
  ProcessState state;
  state.threads = CountThreads();
  state.descriptors = OpenDescriptors();
  state.hook = platform::Application->OnMessage.Load();
  for (const platform::TPalettePage& page : platform::Palette()) {
    for (platform::TComponentClass cls : page.Classes) {
      state.palette.emplace_back(page.Name, std::string(cls->ClassName));
    }
  }
  for (int i = 0; i < platform::PlatformUnitCount; ++i) {
    state.unitCounts[static_cast<std::size_t>(i)] =
        platform::PlatformUnitInitCount(static_cast<platform::TPlatformUnit>(i));
  }
  return state;
}

std::vector<std::string> Leftovers(const ProcessState& before, const ProcessState& after) {
  std::vector<std::string> left;
  // Only growth counts: 3 threads before and 5 after give "2 threads", while fewer than before is
  // not reported.
  if (after.threads > before.threads) {
    const int extra = after.threads - before.threads;
    left.push_back(std::to_string(extra) + (extra == 1 ? " thread" : " threads"));
  }
  for (const auto& [fd, target] : after.descriptors) {
    auto known = before.descriptors.find(fd);
    // The number alone is not enough: a descriptor closed and reused for another file keeps its
    // number but has a new target, and is reported.
    if (known != before.descriptors.end() && known->second == target) continue;
    left.push_back(IsSocket(target) ? "socket (fd " + std::to_string(fd) + ")"
                                    : "file " + target + " (fd " + std::to_string(fd) + ")");
  }
  if (!(after.hook == before.hook)) left.push_back("the application's message hook");
  for (const auto& entry : after.palette) {
    // An entry is a page and a class together, so a known class on another page is reported too.
    if (std::find(before.palette.begin(), before.palette.end(), entry) == before.palette.end()) {
      left.push_back("class " + entry.second + " on palette page " + entry.first);
    }
  }
  for (int i = 0; i < platform::PlatformUnitCount; ++i) {
    const auto index = static_cast<std::size_t>(i);
    // Any difference is reported, down as well as up: a balanced package returns each count to
    // where it was.
    if (after.unitCounts[index] != before.unitCounts[index]) {
      left.push_back("unit " +
                     std::string(platform::PlatformUnitName(static_cast<platform::TPlatformUnit>(i))) +
                     " initialized " + std::to_string(after.unitCounts[index]) + " times, was " +
                     std::to_string(before.unitCounts[index]));
    }
  }
  return left;
}

// Returns 2 when the file cannot be loaded as a package, 1 when a step fails or something is left
// behind, and 0 otherwise.
int InstallPackage(const std::string& path, std::ostream& out, std::ostream& err) {
  // Check the file before loading it: loading runs code.
  PackageInfo info;
  try {
    const ElfFile file = ElfFile::Read(path);
    const auto section =
        file.Section(std::string(ResourceSectionPrefix) + std::string(PackageInfoResourceName));
    if (!section) throw PackageFileError(path + " is not a package (no PACKAGEINFO)");
    // The unit names decoded here are used further down to find the registration functions.
    info = DecodePackageInfo(DecodeResource(PackageInfoResourceName, *section));
  } catch (const PackageFileError& e) {
    err << "vercano-pkg: " << e.what() << "\n";
    return 2;
  }

  // Taken before dlopen, because the library's static constructors run inside it and what they
  // start has to count as the package's.
  const ProcessState before = CaptureProcessState();
  // RTLD_NOW resolves every function at load, so a missing one fails here and not in the middle of
  // a step. RTLD_LOCAL keeps the package's symbols out of the lookup for libraries loaded later.
  LibraryHandle library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) {
    err << "vercano-pkg: cannot load " << path << ": " << dlerror() << "\n";
    return 2;
  }
  auto initialize = Lookup<void (*)()>(library.get(), "Initialize");
  auto finalize = Lookup<void (*)()>(library.get(), "Finalize");
  auto table = Lookup<const platform::TPackageInfoTable* (*)()>(library.get(), "GetPackageInfoTable");
  if (initialize == nullptr || finalize == nullptr || table == nullptr) {
    err << "vercano-pkg: " << path
        << " is not a package (no Initialize, Finalize or GetPackageInfoTable)\n";
    return 2;
  }

  const platform::TPackageInfoTable* units = table();
  out << "Loaded " << path << ": " << (units != nullptr ? units->UnitCount : 0) << " units\n";
  // After a failed Initialize neither registration nor Finalize runs; the handle closes the
  // library on return.
  if (!Run("Initialize", initialize, err)) return 1;

  bool ok = true;
  for (const PackageInfo::Unit& unit : info.contains) {
    const std::string name = unit.name + "_Register";
    // A unit named Foo registers through Foo_Register; one without such a function is passed over.
    if (auto registerUnit = Lookup<void (*)()>(library.get(), name)) {
      out << "Registered by " << name << "\n";
      // Run stands left of && so that it is called even after an earlier failure; the other way
      // round, one failed unit would skip all the later ones.
      ok = Run(name.c_str(), registerUnit, err) && ok;
    }
  }
  // Printed before Finalize, while the package's classes should still be registered. Shows the
  // whole palette, including pages that were there before.
  out << "Palette:\n";
  for (const platform::TPalettePage& page : platform::Palette()) {
    out << "  " << page.Name << ":";
    for (platform::TComponentClass cls : page.Classes) out << " " << cls->ClassName;
    out << "\n";
  }
  // Runs even when a registration failed, so that Initialize is still matched.
  ok = Run("Finalize", finalize, err) && ok;

  std::vector<std::string> left = Leftovers(before, CaptureProcessState());
  if (!left.empty()) {
    // Code of the library may still run (a thread, a hook): unloading it
    // now would pull that code away, so it stays loaded.
    library.release();
    for (const std::string& what : left) err << "vercano-pkg: left behind: " << what << "\n";
    return 1;
  }
  // Closing the library runs its static destructors, so the state is compared once more with the
  // same first snapshot.
  library.reset();
  left = Leftovers(before, CaptureProcessState());
  for (const std::string& what : left) err << "vercano-pkg: left behind after unloading: " << what << "\n";
  if (!left.empty()) return 1;
  // RTLD_NOLOAD loads nothing and gives a handle only if the library is still in memory. That
  // handle holds a reference of its own, hence the dlclose. Staying mapped is noted but does not
  // change the exit status.
  if (void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    out << "Note: the library stays mapped after unloading\n";
  }
  out << "Finalized and unloaded; no thread, hook, file or socket left behind\n";
  // Nothing was left behind, but a registration or Finalize that failed still makes the result 1.
  return ok ? 0 : 1;
}

}  // namespace vercano::pkg
