// Class references of the package's three classes: name, parent, published
// properties and, for the component, the factory a designer creates it
// with.
#pragma once

#include "vercano/Standard.h"

#include "vercano/Export.h"
#include "vercano/platform/TypInfo.h"

namespace vercano {

// VercanoWeb: after the browser control's properties, Direccion, Intervalo
// and AlNotificarCarga, each stored without condition and without default.
struct VERCANO_API VercanoWebTypeInfo {
  static const platform::TClassInfo ClassInfo;

 private:
  static const platform::TPropInfo Published[];
};

// THiloBanner: Alfinalizar is its only property.
struct VERCANO_API THiloBannerTypeInfo {
  static const platform::TClassInfo ClassInfo;

 private:
  static const platform::TPropInfo Published[];
};

// THilo publishes nothing.
struct VERCANO_API THiloTypeInfo {
  static const platform::TClassInfo ClassInfo;
};

}  // namespace vercano
