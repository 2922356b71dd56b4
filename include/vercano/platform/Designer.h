// Registration with the form designer: the component palette (pages of
// component classes) and the class registry through which form text finds
// the class to create.
#pragma once

#include "vercano/Standard.h"

#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "vercano/platform/System.h"
#include "vercano/platform/TypInfo.h"

namespace vercano::platform {

// A class cannot be registered or created (not a component class, or a
// different class under a name already taken).
class EComponentError : public Exception {
  using Exception::Exception;
};
// No class of that name is registered.
class EClassNotFound : public Exception {
  using Exception::Exception;
};

// Puts the classes on the palette page of that name (created on first use)
// and into the class registry. A class already on the page stays where it
// is. Every class must be a component class; the page name must not be
// empty. Any thread.
void RegisterComponents(const AnsiString& page, std::span<const TComponentClass> classes);
void RegisterComponents(const AnsiString& page, std::initializer_list<TComponentClass> classes);

// One page of the palette, its classes in registration order.
struct TPalettePage {
  AnsiString Name;
  std::vector<TComponentClass> Classes;
};

// A snapshot of the palette: pages in the order they were created. Pages
// left empty by an unregistration are dropped.
std::vector<TPalettePage> Palette();

// The registered class of that name (case-insensitive), or null.
TComponentClass GetClass(std::string_view className);
// The same, raising EClassNotFound when there is none.
TComponentClass FindClass(std::string_view className);
// The registered class whose instances have exactly the dynamic type of
// instance, or null.
TComponentClass ClassOf(const TObject& instance);

// Takes every class whose code (its factory) lies in the loaded module that
// holds address out of the palette and the registry, so nothing names a
// class of a library about to be unloaded. The package unloader calls it.
void UnregisterModuleClasses(const void* address);

}  // namespace vercano::platform
