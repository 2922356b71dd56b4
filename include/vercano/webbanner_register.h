// Registration of the web banner unit with the form designer.
#pragma once

#include "vercano/Standard.h"

#include "vercano/Export.h"

namespace vercano {

// Puts VercanoWeb, and nothing else, on the palette page "Pirvo".
VERCANO_API void Register();

}  // namespace vercano

// The same, under the name a designer looks up: <unit>_Register.
extern "C" VERCANO_API void webbanner_Register();
