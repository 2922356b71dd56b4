// Registration with the form designer: the component palette (pages of
// component classes) and the class registry through which form text finds
// the class to create.
#pragma once

#include "vercano/Export.h"

#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "vercano/platform/System.h"
#include "vercano/platform/TypInfo.h"

namespace vercano::platform {

// A class cannot be registered or created (not a component class, or a
// different class under a name already taken).
class VERCANO_PLATFORM_API EComponentError : public Exception {
  using Exception::Exception;
};
// No class of that name is registered.
class VERCANO_PLATFORM_API EClassNotFound : public Exception {
  using Exception::Exception;
};

// Puts the classes on the palette page of that name (created on first use)
// and into the class registry. A class already on the page stays where it
// is. Every class must be a component class; the page name must not be
// empty. Any thread.
VERCANO_PLATFORM_API void RegisterComponents(const AnsiString& page, std::span<const TComponentClass> classes);
VERCANO_PLATFORM_API void RegisterComponents(const AnsiString& page, std::initializer_list<TComponentClass> classes);

// One page of the palette, its classes in registration order.
struct VERCANO_PLATFORM_API TPalettePage {
  AnsiString Name;
  std::vector<TComponentClass> Classes;
};

// A snapshot of the palette: pages in the order they were created. Pages
// left empty by an unregistration are dropped.
VERCANO_PLATFORM_API std::vector<TPalettePage> Palette();

// The registered class of that name (case-insensitive), or null.
VERCANO_PLATFORM_API TComponentClass GetClass(std::string_view className);
// The same, raising EClassNotFound when there is none.
VERCANO_PLATFORM_API TComponentClass FindClass(std::string_view className);
// The registered class whose instances have exactly the dynamic type of
// instance, or null.
VERCANO_PLATFORM_API TComponentClass ClassOf(const TObject& instance);

// Takes every class whose code (its factory) lies in the loaded module that
// holds address out of the palette and the registry, so nothing names a
// class of a library about to be unloaded. The package unloader calls it.
VERCANO_PLATFORM_API void UnregisterModuleClasses(const void* address);

}  // namespace vercano::platform
