// The component palette and the class registry.
#include "vercano/platform/Designer.h"

#include <algorithm>
#include <mutex>
#include <typeinfo>

#include "ApplicationState.h"
#include "SystemCalls.h"
#include "vercano/platform/SysUtils.h"

namespace vercano::platform {

namespace {

class Registry {
 public:
  void Register(const AnsiString& page, std::span<const TComponentClass> classes) {
    if (page.empty()) throw EComponentError("A palette page needs a name");
    for (TComponentClass cls : classes) {
      if (cls == nullptr || !cls->IsComponentClass()) {
        throw EComponentError("Only component classes can be registered");
      }
    }
    if (classes.empty()) return;
    std::lock_guard guard(lock_);
    // Check every class before changing anything, so a refused call
    // registers none of its classes.
    for (TComponentClass cls : classes) {
      TComponentClass known = FindLocked(cls->ClassName);
      if (known != nullptr && known != cls) {
        throw EComponentError("A class named " + AnsiString(cls->ClassName) +
                              " is already registered");
      }
    }
    TPalettePage& target = PageLocked(page);
    for (TComponentClass cls : classes) {
      if (std::find(classes_.begin(), classes_.end(), cls) == classes_.end()) {
        classes_.push_back(cls);
      }
      if (std::find(target.Classes.begin(), target.Classes.end(), cls) == target.Classes.end()) {
        target.Classes.push_back(cls);
      }
    }
  }

  std::vector<TPalettePage> Snapshot() const {
    std::lock_guard guard(lock_);
    return pages_;
  }

  TComponentClass Find(std::string_view name) const {
    std::lock_guard guard(lock_);
    return FindLocked(name);
  }

  TComponentClass FindType(const std::type_info& type) const {
    std::lock_guard guard(lock_);
    for (TComponentClass cls : classes_) {
      if (*cls->Type == type) return cls;
    }
    return nullptr;
  }

  void UnregisterModule(const void* module) {
    if (module == nullptr) return;
    std::lock_guard guard(lock_);
    // A class belongs to the module of its factory's code. Not the class
    // reference's own address: a program linked against the library may
    // hold a copy of that data in its own image (a copy relocation).
    auto inModule = [module](TComponentClass cls) {
      return detail::ModuleBaseOf(reinterpret_cast<const void*>(cls->Factory)) == module;
    };
    std::erase_if(classes_, inModule);
    for (TPalettePage& page : pages_) std::erase_if(page.Classes, inModule);
    std::erase_if(pages_, [](const TPalettePage& page) { return page.Classes.empty(); });
  }

 private:
  TComponentClass FindLocked(std::string_view name) const {
    for (TComponentClass cls : classes_) {
      if (SameText(cls->ClassName, name)) return cls;
    }
    return nullptr;
  }

  TPalettePage& PageLocked(const AnsiString& name) {
    for (TPalettePage& page : pages_) {
      if (page.Name == name) return page;
    }
    pages_.push_back(TPalettePage{name, {}});
    return pages_.back();
  }

  mutable std::mutex lock_;
  std::vector<TPalettePage> pages_;
  std::vector<TComponentClass> classes_;
};

// Built on first use, so registering from another library's start-up code
// cannot run before it exists; never destroyed, so a library unloaded at
// exit can still unregister.
Registry& TheRegistry() {
  static detail::NeverDestroyed<Registry> registry;
  return registry.get();
}

}  // namespace

void RegisterComponents(const AnsiString& page, std::span<const TComponentClass> classes) {
  TheRegistry().Register(page, classes);
}

void RegisterComponents(const AnsiString& page, std::initializer_list<TComponentClass> classes) {
  TheRegistry().Register(page, std::span<const TComponentClass>(classes.begin(), classes.size()));
}

std::vector<TPalettePage> Palette() { return TheRegistry().Snapshot(); }

TComponentClass GetClass(std::string_view className) { return TheRegistry().Find(className); }

TComponentClass FindClass(std::string_view className) {
  TComponentClass cls = GetClass(className);
  if (cls == nullptr) throw EClassNotFound("Class " + AnsiString(className) + " not found");
  return cls;
}

TComponentClass ClassOf(const TObject& instance) {
  return TheRegistry().FindType(typeid(instance));
}

void UnregisterModuleClasses(const void* address) {
  TheRegistry().UnregisterModule(detail::ModuleBaseOf(address));
}

}  // namespace vercano::platform
