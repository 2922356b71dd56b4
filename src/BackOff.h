// The back-off both banner threads space their failed attempts with.
#pragma once

#include "vercano/platform/Windows.h"

namespace vercano::detail {

// The pause after `fallos` failed attempts in a row: none after the first
// (the first retry follows at once), then `primera` ms doubling up to
// `maxima`, varied by up to `variacion` (0.2: plus or minus 20 %) for a
// draw `azar` in [-1, 1]. A first pause of 0 or less means no pauses.
platform::DWORD PausaTrasFallos(int primera, int maxima, double variacion, int fallos,
                                double azar);

}  // namespace vercano::detail
