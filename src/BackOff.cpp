#include "BackOff.h"

#include <algorithm>
#include <cmath>

namespace vercano::detail {

platform::DWORD PausaTrasFallos(int primera, int maxima, double variacion, int fallos,
                                double azar) {
  if (fallos < 2 || primera <= 0) return 0;
  const double cap = std::max(maxima, primera);
  // Doubling stops at the cap; the exponent is bounded so it never overflows.
  const double doubled = primera * std::exp2(std::min(fallos - 2, 30));
  const double variation = std::clamp(variacion, 0.0, 1.0) * std::clamp(azar, -1.0, 1.0);
  const double pause = std::min(doubled, cap) * (1.0 + variation);
  return static_cast<platform::DWORD>(std::lround(std::max(0.0, pause)));
}

}  // namespace vercano::detail
