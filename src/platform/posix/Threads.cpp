// Starting and joining a system thread, on POSIX threads (also on
// Windows, where MinGW-w64 provides them).
#include <pthread.h>

#include <system_error>

#include "Threads.h"

namespace vercano::platform::detail {
namespace {

// The body a new thread runs; owned by the thread from its first statement.
void* RunBody(void* body) {
  {
    const std::unique_ptr<std::function<void()>> own(static_cast<std::function<void()>*>(body));
    (*own)();
  }
  ReleaseThisThreadsParker();
  return nullptr;
}

void Check(int error, const char* what) {
  if (error != 0) throw std::system_error(error, std::generic_category(), what);
}

// Sets attributes up and releases them on every way out.
class ThreadAttributes {
 public:
  explicit ThreadAttributes(std::size_t stackSize) {
    Check(pthread_attr_init(&attributes_), "pthread_attr_init");
    const int set = pthread_attr_setstacksize(&attributes_, stackSize);
    if (set != 0) {
      pthread_attr_destroy(&attributes_);
      Check(set, "pthread_attr_setstacksize");
    }
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  ~ThreadAttributes() { pthread_attr_destroy(&attributes_); }
  const pthread_attr_t* get() const { return &attributes_; }

 private:
  pthread_attr_t attributes_;
};

}  // namespace

struct SystemThread::Handle {
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (joinable) pthread_detach(thread);
  }

  pthread_t thread{};
  bool joinable = false;
};

SystemThread::SystemThread(std::function<void()> body, std::size_t stackSize)
    : handle_(std::make_unique<Handle>()) {
  const ThreadAttributes attributes(stackSize);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  Check(pthread_create(&handle_->thread, attributes.get(), &RunBody, owned.get()), "pthread_create");
  static_cast<void>(owned.release());  // the thread's now
  handle_->joinable = true;
}

SystemThread::SystemThread(SystemThread&& other) noexcept = default;
SystemThread& SystemThread::operator=(SystemThread&& other) noexcept = default;
SystemThread::~SystemThread() = default;

void SystemThread::Join() {
  if (!handle_ || !handle_->joinable) return;
  handle_->joinable = false;
  pthread_join(handle_->thread, nullptr);
}

}  // namespace vercano::platform::detail
