// A package for the designer host's tests that leaves behind what
// VERCANO_FIXTURE_LEAK names ("thread", "file", "socket", "hook",
// "palette"; unset: nothing), so the host's check is seen to catch each,
// crashes where it names ("crash-initialize", "crash-finalize"), hangs
// where it names ("hang-load": in its constructor, "hang-initialize"), or
// starts a process that holds the check's output for 40 s
// ("fork-holding-output"). The id of the process that hangs or holds is
// written to the file VERCANO_FIXTURE_PID_FILE names, if set.
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>

#include "vercano/platform/Designer.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Package.h"
#include "vercano/platform/TypInfo.h"

namespace {

using namespace vercano::platform;

// PACKAGEINFO: header "VRES", format 1, language 0, 15 bytes of body:
// flags (package module), no required packages, one unit "leaky" marked
// main and package unit.
[[gnu::section(".vercano.PACKAGEINFO"), gnu::used]] const unsigned char packageInfo[] = {
    'V', 'R', 'E', 'S', 1, 0, 0, 0, 15, 0, 0, 0,
    0x01, 0, 0, 0, 0, 0, 1, 0, 0x03, 5, 'l', 'e', 'a', 'k', 'y'};

class TLeakyComponent : public TComponent {
 public:
  using TComponent::TComponent;
};

constinit const TClassInfo leakyClass("TLeakyComponent", &TComponentInfo,
                                      typeid(TLeakyComponent), {},
                                      [](TComponent* owner) -> std::unique_ptr<TComponent> {
                                        return std::make_unique<TLeakyComponent>(owner);
                                      });

TUnitInitCount leakyUnit;
void LeakyInit() { leakyUnit.Initialization(); }
void LeakyFinit() { leakyUnit.Finalization(); }
constinit const TPackageUnitEntry units[] = {{&LeakyInit, &LeakyFinit}};
constinit const TPackageInfoTable table = {1, units};

std::string_view Leak() {
  const char* leak = std::getenv("VERCANO_FIXTURE_LEAK");
  return leak == nullptr ? std::string_view() : std::string_view(leak);
}

void IgnoreMessage(void*, MSG&, bool&) {}

void WritePidFile(pid_t process = getpid()) {
  const char* path = std::getenv("VERCANO_FIXTURE_PID_FILE");
  if (path == nullptr) return;
  const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string pid = std::to_string(process);
  (void)write(file, pid.data(), pid.size());
  close(file);
}

[[noreturn]] void HangForever() {
  WritePidFile();
  for (;;) pause();
}

// Runs while the library loads.
[[gnu::constructor]] void HangWhileLoading() {
  if (Leak() == "hang-load") HangForever();
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] void Initialize() {
  InitializePackage(table);
  const std::string_view leak = Leak();
  if (leak == "crash-initialize") {
    std::raise(SIGSEGV);
  } else if (leak == "hang-initialize") {
    HangForever();
  } else if (leak == "fork-holding-output") {
    // The new process keeps every descriptor of this one, the check's
    // pipes among them, and outlives the check.
    const pid_t holder = fork();
    if (holder == 0) {
      sleep(40);
      _exit(0);
    }
    WritePidFile(holder);  // here, so that it is written before the check ends
  } else if (leak == "thread") {
    // Parked in the kernel for the rest of the process.
    std::thread([] {
      for (;;) pause();
    }).detach();
  } else if (leak == "file") {
    (void)open("/dev/null", O_RDONLY);
  } else if (leak == "socket") {
    (void)socket(AF_INET, SOCK_STREAM, 0);
  } else if (leak == "hook") {
    Application->OnMessage = TMessageEvent(&IgnoreMessage, nullptr);
  }
}

[[gnu::visibility("default")]] void Finalize() {
  if (Leak() == "crash-finalize") std::raise(SIGSEGV);
  // Skipping the unloader keeps the class on the palette.
  if (Leak() != "palette") FinalizePackage(table);
}

[[gnu::visibility("default")]] const TPackageInfoTable* GetPackageInfoTable() { return &table; }

[[gnu::visibility("default")]] void leaky_Register() {
  RegisterComponents("Fixture", {&leakyClass});
}

}  // extern "C"
