#include "support/Wine.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vercano::testsupport {

bool RunningUnderWine() {
#if defined(_WIN32)
  // Wine's own ntdll has an entry no Windows has.
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace vercano::testsupport
