// The process's private directory: where it is made, who may enter it,
// that it goes with its files at the application's shutdown, and that two
// running applications never share one. Each case runs in child processes
// of its own, since shutting the application down is for good.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/SysUtils.h"

namespace {

namespace fs = std::filesystem;
namespace p = vercano::platform;
using vercano::testsupport::TempDir;

// Runs body in a child process and returns its exit status (-1 when it
// did not exit normally). A failed check in the child is its exit status.
int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    int status = 99;
    try {
      status = body();
    } catch (...) {
      status = 98;
    }
    std::_Exit(status);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<fs::path> Entries(const fs::path& dir) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path());
  return entries;
}

// Makes a file in the private directory, checks the directory and what
// the shutdown leaves; reports through the exit status.
int MakeCheckAndShutDown(const fs::path& expectedBase) {
  const fs::path file = std::string(p::PrivateFile("banner.html"));
  const fs::path dir = file.parent_path();
  if (dir.parent_path() != expectedBase) return 10;
  if (std::string(p::PrivateFile("banner-image")) != (dir / "banner-image").string()) return 11;
  struct stat info {};
  if (stat(dir.c_str(), &info) != 0) return 12;
  if ((info.st_mode & 07777) != 0700 || info.st_uid != getuid()) return 13;
  std::ofstream(file) << "page";
  fs::create_directory(dir / "inner");
  std::ofstream(dir / "inner" / "x") << "x";
  p::Application->Shutdown();
  if (fs::exists(dir)) return 14;
  return 0;
}

TEST(PrivateFilesTest, MadeWithMode0700AndRemovedWithItsFilesAtShutdown) {
  struct Case {
    const char* name;
    bool runtimeDir;  // $XDG_RUNTIME_DIR set (else the temporary directory)
  };
  for (const Case& c : {Case{"under XDG_RUNTIME_DIR", true}, Case{"under TMPDIR", false}}) {
    SCOPED_TRACE(c.name);
    TempDir runtime;
    TempDir temp;
    const int status = InChild([&] {
      setenv("TMPDIR", temp.Path().c_str(), 1);
      if (c.runtimeDir)
        setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
      else
        unsetenv("XDG_RUNTIME_DIR");
      return MakeCheckAndShutDown(c.runtimeDir ? runtime.Path() : temp.Path());
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Entries(runtime.Path()).empty());
    EXPECT_TRUE(Entries(temp.Path()).empty());
  }
}

TEST(PrivateFilesTest, TwoApplicationsAtOnceHaveADirectoryEach) {
  TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
  // Both children write the same name and hold on until the other has
  // written too: each must read back its own page.
  int toSecond[2];
  int toFirst[2];
  ASSERT_EQ(pipe(toSecond), 0);
  ASSERT_EQ(pipe(toFirst), 0);
  const auto body = [&](int tell, int hear, const std::string& mine) {
    return [=] {
      const std::string file = p::PrivateFile("banner.html");
      std::ofstream(file) << mine;
      char byte = 1;
      if (write(tell, &byte, 1) != 1 || read(hear, &byte, 1) != 1) return 20;
      std::ifstream in(file);
      std::string read;
      std::getline(in, read);
      if (read != mine) return 21;
      p::Application->Shutdown();
      return fs::exists(file) ? 22 : 0;
    };
  };
  std::fflush(nullptr);
  const pid_t first = fork();
  if (first == 0) std::_Exit(body(toSecond[1], toFirst[0], "first")());
  const int second = InChild(body(toFirst[1], toSecond[0], "second"));
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "first: " << status;
  EXPECT_EQ(second, 0);
  for (int fd : {toSecond[0], toSecond[1], toFirst[0], toFirst[1]}) close(fd);
  EXPECT_TRUE(Entries(runtime.Path()).empty());
  unsetenv("XDG_RUNTIME_DIR");
}

TEST(PrivateFilesTest, OnlyPlainNamesAreTaken) {
  for (const char* name : {"", ".", "..", "a/b", "/etc/passwd", "../x"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(p::PrivateFile(name), p::Exception);
  }
}

}  // namespace
