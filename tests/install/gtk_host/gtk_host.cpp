// Installs the desktop backend on a machine without a display: the
// installed libvercano-gtk is loaded and answers with its own error.
#include <vercano/Version.h>
#include <vercano/gtk/GtkBackend.h>
#include <vercano/platform/Forms.h>

#include <cstdio>

int main() {
  std::printf("vercano %s\n", VERCANO_VERSION);
  if (vercano::gtk::TGtkBackend::Current() != nullptr) return 1;
  try {
    vercano::gtk::TGtkBackend::Install();
    std::printf("desktop backend installed\n");
  } catch (const vercano::platform::Exception& error) {
    std::printf("desktop backend refused: %s\n", error.what());
  }
  vercano::platform::Application->Shutdown();
  return 0;
}
