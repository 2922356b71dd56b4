// Linked into every test program of the Windows build. There the
// application is not shut down from an exit handler of the library (a
// DLL's run under the loader's lock), so the program does it from its own,
// as a host does through the package's Finalize, before ExitProcess stops
// the threads still running: a worker whose body has ended may still be in
// its thread-local clean-up, and a program stopped so under Wine was seen
// to hang in its exit with only its main thread left. The shutdown joins
// those workers first.
#include <cstdlib>

#include "vercano/platform/Forms.h"

namespace {

const bool shutdownAtExit = [] {
  std::atexit([] { vercano::platform::Application->Shutdown(); });
  return true;
}();

}  // namespace
