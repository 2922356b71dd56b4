// Loading a package the way a designer installs it, and counting what it
// leaves behind.
#include "install.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Everything the child wrote to its error output and its report, until it
// closed both.
void ReadUntilClosed(int errFd, int reportFd, std::string& errText, std::string& reportText) {
  pollfd open[2] = {{errFd, POLLIN, 0}, {reportFd, POLLIN, 0}};
  std::string* into[2] = {&errText, &reportText};
  while (open[0].fd >= 0 || open[1].fd >= 0) {
    if (::poll(open, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (open[i].fd < 0 || open[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(open[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open[i].fd = -1;
      }
    }
  }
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

int InstallPackage(const std::string& path) {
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
  const pid_t child = ::fork();
  if (child < 0) {
    std::cerr << "vercano-pkg: cannot start the install check: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (child == 0) {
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
  errPipe.write.Close();
  reportPipe.write.Close();
  std::string errText;
  std::string reportText;
  ReadUntilClosed(errPipe.read.get(), reportPipe.read.get(), errText, reportText);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  // The report's last line: "done CODE", or the step the child was in.
  std::string last;
  std::istringstream lines(reportText);
  for (std::string line; std::getline(lines, line);) last = line;
  if (last.rfind("done ", 0) == 0) {
    const int code = std::atoi(last.c_str() + 5);
    std::cerr << errText;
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
