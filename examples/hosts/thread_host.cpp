// A host of the banner page thread without the component: stores one
// banner page, then stops the thread the way its owner does and waits for
// it to end.
//   usage: thread_host PAGE_URL
// Its file lives in the process's private directory, gone when it ends.
#include <vercano/HiloBanner.h>
#include <vercano/platform/Forms.h>
#include <vercano/platform/SysUtils.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace p = vercano::platform;

class ThreadHost {
 public:
  ThreadHost(const std::string& page) {
    // Created not started: everything is set before Resume.
    auto hilo = std::make_unique<vercano::THiloBanner>(page, 0, p::PrivateFile("banner.html"));
    hilo->SetAlfinalizar(p::TNotifyEvent::Bind<&ThreadHost::Stored>(this));
    hilo->SetAlFallarCarga(vercano::TFalloEvent::Bind<&ThreadHost::Failed>(this));
    hilo->OnTerminate = p::TNotifyEvent::Bind<&ThreadHost::Ended>(this);
    hilo_ = hilo->Ref<vercano::THiloBanner>();
    hilo->Resume();
    hilo.release();  // from here on it frees itself
  }
  ~ThreadHost() {
    // Still running (the loop was ended some other way): ends it at once.
    if (auto hilo = hilo_.Lock()) {
      hilo->DetachAlfinalizar();
      hilo->Abandonar();
    }
  }
  // UI thread: after Terminar, the go-ahead that ends the thread.
  void AskToEnd() {
    if (auto hilo = hilo_.Lock(); hilo && stored_) hilo->VuelveACargar();
  }
  int ExitCode() const { return stored_ && ended_ ? 0 : 1; }

 private:
  // UI thread, once per stored page; the sender is the thread.
  void Stored(p::TObject* sender) {
    stored_ = true;
    std::printf("page stored\n");
    static_cast<vercano::THiloBanner*>(sender)->Terminar();
  }
  void Failed(p::TObject*, const vercano::TFalloCarga& fallo) {
    std::printf("attempt %d failed: %s\n", fallo.Intentos, fallo.Causa.c_str());
  }
  void Ended(p::TObject*) {
    ended_ = true;
    std::printf("thread ended\n");
    p::Application->Terminate();
  }

  p::TThreadRef<vercano::THiloBanner> hilo_;
  bool stored_ = false;
  bool ended_ = false;
};

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: thread_host PAGE_URL\n");
    return 2;
  }
  ThreadHost host(argv[1]);
  std::jthread timer([&host](std::stop_token stop) {
    while (!stop.stop_requested() && !p::Application->Terminated()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      p::Application->Queue([&host] { host.AskToEnd(); });
    }
  });
  p::Application->Run();
  return host.ExitCode();
}
