// Linked into every test program of the Windows build. There the
// application is not shut down from an exit handler of the library (a
// DLL's run under the loader's lock), so the program does it from its own,
// before ExitProcess stops the threads still running: a worker whose body
// has ended may still be in its thread-local clean-up, holding a lock (the
// parkers' registry, the heap's) that the process's last clean-up on the
// main thread then waits for forever. The shutdown joins those first.
#include <cstdlib>

#include "vercano/platform/Forms.h"

namespace {

const bool shutdownAtExit = [] {
  std::atexit([] { vercano::platform::Application->Shutdown(); });
  return true;
}();

}  // namespace
