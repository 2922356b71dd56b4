// Loading a package the way a designer installs it, and counting what it
// leaves behind.
#include "install.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "elf_file.h"
#include "file_descriptor.h"
#include "records.h"
#include "vercano/Vercano.h"
#include "vercano/platform/Designer.h"

namespace vercano::pkg {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

int CountThreads() {
  DirHandle dir(opendir("/proc/self/task"));
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] != '.') ++count;
  }
  return count;
}

std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> descriptors;
  DirHandle dir(opendir("/proc/self/fd"));
  if (!dir) return descriptors;
  const int own = dirfd(dir.get());  // the listing's own descriptor
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    descriptors[fd] = length < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(length));
  }
  return descriptors;
}

bool IsSocket(const std::string& target) { return target.rfind("socket:", 0) == 0; }

template <typename Function>
Function Lookup(void* library, const std::string& name) {
  return reinterpret_cast<Function>(dlsym(library, name.c_str()));
}

}  // namespace

ProcessState CaptureProcessState() {
  ProcessState state;
  state.threads = CountThreads();
  state.descriptors = OpenDescriptors();
  state.hook = platform::Application->OnMessage.Load();
  state.watchers = platform::Application->Watchers.Count();
  for (const platform::TPalettePage& page : platform::Palette()) {
    for (platform::TComponentClass cls : page.Classes) {
      state.palette.emplace_back(page.Name, std::string(cls->ClassName));
    }
  }
  for (int i = 0; i < platform::PlatformUnitCount; ++i) {
    state.unitCounts[static_cast<std::size_t>(i)] =
        platform::PlatformUnitInitCount(static_cast<platform::TPlatformUnit>(i));
  }
  return state;
}

std::vector<std::string> Leftovers(const ProcessState& before, const ProcessState& after) {
  std::vector<std::string> left;
  if (after.threads > before.threads) {
    const int extra = after.threads - before.threads;
    left.push_back(std::to_string(extra) + (extra == 1 ? " thread" : " threads"));
  }
  for (const auto& [fd, target] : after.descriptors) {
    auto known = before.descriptors.find(fd);
    if (known != before.descriptors.end() && known->second == target) continue;
    left.push_back(IsSocket(target) ? "socket (fd " + std::to_string(fd) + ")"
                                    : "file " + target + " (fd " + std::to_string(fd) + ")");
  }
  if (!(after.hook == before.hook)) left.push_back("the application's message hook");
  if (after.watchers > before.watchers) left.push_back("a message watcher of the application's");
  for (const auto& entry : after.palette) {
    if (std::find(before.palette.begin(), before.palette.end(), entry) == before.palette.end()) {
      left.push_back("class " + entry.second + " on palette page " + entry.first);
    }
  }
  for (int i = 0; i < platform::PlatformUnitCount; ++i) {
    const auto index = static_cast<std::size_t>(i);
    if (after.unitCounts[index] != before.unitCounts[index]) {
      left.push_back("unit " +
                     std::string(platform::PlatformUnitName(static_cast<platform::TPlatformUnit>(i))) +
                     " initialized " + std::to_string(after.unitCounts[index]) + " times, was " +
                     std::to_string(before.unitCounts[index]));
    }
  }
  return left;
}

namespace {

// The child's account of its progress, for the parent: "step NAME" before
// each step that runs code of the library, "done CODE" once the check is
// over. A child that ends without "done" has crashed in its last step.
class ChildReport {
 public:
  explicit ChildReport(int fd) : fd_(fd) {}
  void Step(std::string_view step) const { Send("step " + std::string(step) + "\n"); }
  void Done(int code) const { Send("done " + std::to_string(code) + "\n"); }

 private:
  void Send(const std::string& line) const {
    [[maybe_unused]] const auto written = ::write(fd_, line.data(), line.size());
  }
  int fd_;
};

// Whether code or an exception from the package failed a step.
bool Run(const char* step, void (*entry)(), std::ostream& err, const ChildReport& report) {
  report.Step(step);
  try {
    entry();
    return true;
  } catch (const std::exception& e) {
    err << "vercano-pkg: " << step << " failed: " << e.what() << "\n";
  } catch (...) {
    err << "vercano-pkg: " << step << " failed with an unknown exception\n";
  }
  return false;
}

// Loads, runs and unloads the library in this process: the child's part.
int LoadAndCheck(const std::string& path, const PackageInfo& info, std::ostream& out, std::ostream& err,
                 const ChildReport& report) {
  const ProcessState before = CaptureProcessState();
  report.Step("load");
  LibraryHandle library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) {
    err << "vercano-pkg: cannot load " << path << ": " << dlerror() << "\n";
    return 2;
  }
  auto initialize = Lookup<void (*)()>(library.get(), "Initialize");
  auto finalize = Lookup<void (*)()>(library.get(), "Finalize");
  auto table = Lookup<const platform::TPackageInfoTable* (*)()>(library.get(), "GetPackageInfoTable");
  if (initialize == nullptr || finalize == nullptr || table == nullptr) {
    err << "vercano-pkg: " << path
        << " is not a package (no Initialize, Finalize or GetPackageInfoTable)\n";
    return 2;
  }

  report.Step("GetPackageInfoTable");
  const platform::TPackageInfoTable* units = table();
  out << "Loaded " << path << ": " << (units != nullptr ? units->UnitCount : 0) << " units\n";
  if (!Run("Initialize", initialize, err, report)) return 1;

  bool ok = true;
  for (const PackageInfo::Unit& unit : info.contains) {
    const std::string name = unit.name + "_Register";
    if (auto registerUnit = Lookup<void (*)()>(library.get(), name)) {
      out << "Registered by " << name << "\n";
      ok = Run(name.c_str(), registerUnit, err, report) && ok;
    }
  }
  out << "Palette:\n";
  for (const platform::TPalettePage& page : platform::Palette()) {
    out << "  " << page.Name << ":";
    for (platform::TComponentClass cls : page.Classes) out << " " << cls->ClassName;
    out << "\n";
  }
  ok = Run("Finalize", finalize, err, report) && ok;

  std::vector<std::string> left = Leftovers(before, CaptureProcessState());
  if (!left.empty()) {
    // Code of the library may still run (a thread, a hook): unloading it
    // now would pull that code away, so it stays loaded.
    library.release();
    for (const std::string& what : left) err << "vercano-pkg: left behind: " << what << "\n";
    return 1;
  }
  report.Step("unload");
  library.reset();
  left = Leftovers(before, CaptureProcessState());
  for (const std::string& what : left) err << "vercano-pkg: left behind after unloading: " << what << "\n";
  if (!left.empty()) return 1;
  if (void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    out << "Note: the library stays mapped after unloading\n";
  }
  out << "Finalized and unloaded; no thread, hook, file or socket left behind\n";
  return ok ? 0 : 1;
}

// Ends that block (no O_NONBLOCK): the parent waits on them until the
// child has closed them.
tools::Pipe OpenBlockingPipe() {
  std::optional<tools::Pipe> pipe = tools::OpenPipe(O_CLOEXEC);
  if (!pipe) throw std::system_error(errno, std::generic_category(), "pipe");
  return std::move(*pipe);
}

// What the child wrote to its error output and its report, read until it
// ended or the deadline passed. Its pipes may be held open by a process it
// started, so the child's end is what counts, not theirs.
struct Watched {
  bool ended = false;      // the child has ended (not yet reaped)
  bool pipesHeld = false;  // after it ended, something still holds a pipe
  std::string errText;
  std::string reportText;
};

// Whether the child has ended, without reaping it: until it is reaped its
// process id, and so its process group's, cannot be taken by another.
bool ChildEnded(pid_t child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // no such child: nothing to wait for
  }
  return info.si_pid == child;
}

// Appends what can be read from fd now; false at the end of the data.
bool ReadAvailable(int fd, std::string& into, bool wait) {
  for (int reads = 0; reads < 256; ++reads) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0 && !wait) return true;
    wait = false;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

Watched WatchChild(pid_t child, int errFd, int reportFd, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  Watched watched;
  // The child's end wakes the poll through a pidfd where the kernel has
  // them; elsewhere the poll wakes every 100 ms to look.
  const tools::FileDescriptor ending(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  pollfd open[3] = {{errFd, POLLIN, 0}, {reportFd, POLLIN, 0}, {ending.get(), POLLIN, 0}};
  std::string* into[2] = {&watched.errText, &watched.reportText};
  for (;;) {
    if (ChildEnded(child)) {
      watched.ended = true;
      for (int i = 0; i < 2; ++i) {
        if (open[i].fd >= 0 && ReadAvailable(open[i].fd, *into[i], false)) watched.pipesHeld = true;
      }
      return watched;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return watched;
    const long long wait = ending.get() >= 0 ? left.count() : std::min<long long>(left.count(), 100);
    if (::poll(open, 3, static_cast<int>(std::min<long long>(wait, 60'000))) < 0 && errno != EINTR) {
      return watched;
    }
    for (int i = 0; i < 2; ++i) {
      if (open[i].fd < 0 || open[i].revents == 0) continue;
      if (!ReadAvailable(open[i].fd, *into[i], true)) open[i].fd = -1;
    }
  }
}

// What the child was doing when it was stopped, from its report's last
// line.
std::string HungStep(const std::string& last) {
  if (last.rfind("done ", 0) == 0) return "exiting (its destructors and exit handlers)";
  const std::string step = last.rfind("step ", 0) == 0 ? last.substr(5) : "load";
  if (step == "load") return "loading the library (its constructors)";
  if (step == "unload") return "unloading the library (its destructors)";
  return step;
}

// How a child that did not finish its check ended.
std::string HowItEnded(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    return name != nullptr ? name : "signal " + std::to_string(WTERMSIG(status));
  }
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The lines of text that the tool itself wrote, without what a crash
// report added.
std::string OwnLines(const std::string& text) {
  std::string own;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(start, 13, "vercano-pkg: ") == 0) own.append(text, start, end - start);
    start = end;
  }
  return own;
}

}  // namespace

int InstallPackage(const std::string& path, std::chrono::seconds timeout) {
  // Check the file before loading it: loading runs code.
  PackageInfo info;
  try {
    const ElfFile file = ElfFile::Read(path);
    const auto section =
        file.Section(std::string(ResourceSectionPrefix) + std::string(PackageInfoResourceName));
    if (!section) throw PackageFileError(path + " is not a package (no PACKAGEINFO)");
    info = DecodePackageInfo(DecodeResource(PackageInfoResourceName, *section));
  } catch (const PackageFileError& e) {
    std::cerr << "vercano-pkg: " << e.what() << "\n";
    return 2;
  }

  // The library is loaded in a child process: a file that crashes the
  // loader or a package that crashes in its own code ends the child only,
  // and this process says what happened.
  tools::Pipe errPipe = OpenBlockingPipe();
  tools::Pipe reportPipe = OpenBlockingPipe();
  std::cout.flush();
  std::cerr.flush();
  const pid_t parent = ::getpid();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const pid_t child = ::fork();
  if (child < 0) {
    std::cerr << "vercano-pkg: cannot start the install check: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (child == 0) {
    // A group of its own, so that it and whatever it starts can be killed
    // together; and it goes when this process does.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::dup2(errPipe.write.get(), STDERR_FILENO);
    errPipe.read.Close();
    errPipe.write.Close();
    reportPipe.read.Close();
    const ChildReport report(reportPipe.write.get());
    const int code = LoadAndCheck(path, info, std::cout, std::cerr, report);
    std::cout.flush();
    std::cerr.flush();
    report.Done(code);
    std::exit(code);
  }
  ::setpgid(child, child);  // as the child does, whichever runs first
  errPipe.write.Close();
  reportPipe.write.Close();
  const Watched watched = WatchChild(child, errPipe.read.get(), reportPipe.read.get(), deadline);
  // Whatever is left of the check goes: the child at the deadline, and
  // anything it started, which may hold the pipes or outlive it.
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);  // not yet reaped: still this child
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string& errText = watched.errText;

  // The report's last line: "done CODE", or the step the child was in.
  std::string last;
  std::istringstream lines(watched.reportText);
  for (std::string line; std::getline(lines, line);) last = line;
  if (!watched.ended) {
    std::cerr << OwnLines(errText) << "vercano-pkg: " << path << " did not finish " << HungStep(last) << " within "
              << timeout.count() << " s: killed\n";
    return 1;
  }
  if (last.rfind("done ", 0) == 0) {
    const int code = std::atoi(last.c_str() + 5);
    std::cerr << errText;
    if (watched.pipesHeld) {
      std::cerr << "vercano-pkg: left behind: a process that holds the check's output (killed)\n";
      return 1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == code) return code;
    std::cerr << "vercano-pkg: " << path << " failed at exit (" << HowItEnded(status) << ")\n";
    return 1;
  }
  std::cerr << OwnLines(errText);
  const std::string step = last.rfind("step ", 0) == 0 ? last.substr(5) : "load";
  if (step == "load") {
    std::cerr << "vercano-pkg: cannot load " << path << ": the loader crashed (" << HowItEnded(status) << ")\n";
    return 2;
  }
  std::cerr << "vercano-pkg: " << path << " crashed in " << step << " (" << HowItEnded(status) << ")\n";
  return 1;
}

}  // namespace vercano::pkg
