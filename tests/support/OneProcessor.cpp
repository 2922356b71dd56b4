#include "support/OneProcessor.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vercano::testsupport {

#if defined(_WIN32)
OneProcessor::OneProcessor() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) == 0 || process == 0) return;
  before_ = process;
  const DWORD_PTR lowest = process & (~process + 1);
  held_ = ::SetProcessAffinityMask(::GetCurrentProcess(), lowest) != 0;
}

OneProcessor::~OneProcessor() {
  if (held_) ::SetProcessAffinityMask(::GetCurrentProcess(), static_cast<DWORD_PTR>(before_));
}
#else
OneProcessor::OneProcessor() = default;
OneProcessor::~OneProcessor() = default;
#endif

}  // namespace vercano::testsupport
