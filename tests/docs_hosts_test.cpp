// The guide for host authors, docs/hosts.md: every host it shows is, byte
// for byte, a file of examples/hosts that the build compiles, and each of
// those programs does what the guide says against a loopback server.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/Images.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using vercano::testsupport::ReadWholeFile;
using vercano::testsupport::LoopbackServer;
using vercano::testsupport::Reply;

const fs::path kSource = VERCANO_SOURCE_DIR;

// The blocks of the guide that follow a line "<!-- file: PATH -->", by PATH.
std::map<std::string, std::string> FileBlocks(const std::string& guide) {
  std::map<std::string, std::string> blocks;
  const std::string marker = "<!-- file: ";
  for (std::size_t at = guide.find(marker); at != std::string::npos; at = guide.find(marker, at + 1)) {
    const std::size_t nameEnd = guide.find(" -->", at);
    const std::string name = guide.substr(at + marker.size(), nameEnd - at - marker.size());
    const std::size_t open = guide.find("```cpp\n", nameEnd);
    const std::size_t body = open + std::string("```cpp\n").size();
    const std::size_t close = guide.find("\n```\n", body);
    if (open == std::string::npos || close == std::string::npos) {
      blocks[name] = "(no code block)";
      continue;
    }
    blocks[name] = guide.substr(body, close + 1 - body);
  }
  return blocks;
}

TEST(DocsHosts, TheGuideShowsEachExampleFileAsItIs) {
  const std::map<std::string, std::string> blocks = FileBlocks(ReadWholeFile(kSource / "docs/hosts.md"));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(kSource / "examples/hosts")) {
    if (entry.path().extension() != ".cpp") continue;
    ++files;
    const std::string name = "examples/hosts/" + entry.path().filename().string();
    SCOPED_TRACE(name);
    const auto block = blocks.find(name);
    ASSERT_NE(block, blocks.end()) << "the guide does not show it";
    EXPECT_EQ(block->second, ReadWholeFile(entry.path())) << "the guide's copy differs from the file";
  }
  EXPECT_EQ(blocks.size(), files) << "the guide shows a file that is not among the examples";
  EXPECT_GE(files, 3u);
}

struct ProgramRun {
  int exitCode = -1;
  std::string output;
};

ProgramRun RunProgram(const std::string& command) {
  ProgramRun run;
  // A host that hangs fails the test instead of holding it up.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("timeout 60 " + command + " 2>&1").c_str(), "r"),
                                             &pclose);
  if (!pipe) return run;
  char piece[512];
  for (std::size_t read; (read = std::fread(piece, 1, sizeof piece, pipe.get())) > 0;) run.output.append(piece, read);
  const int status = pclose(pipe.release());
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

TEST(DocsHosts, EachExampleDoesWhatTheGuideSays) {
  LoopbackServer server;
  server.SetReply("/banner", Reply::Ok("<A HREF=\"L\"><IMG SRC=\"i.gif\" ALT=\"A\"></A>"));
  server.SetReply("/i.gif", Reply::Ok(vercano::testsupport::Gif(1, 2, 3), "image/gif"));
  server.SetReply("/cgi", Reply::Ok("<A HREF=\"L\"><IMG SRC=\"" + server.Url("/i.gif") + "\" ALT=\"A\"></A>"));
  const std::string refused = vercano::testsupport::ClosedPortUrl("/");
  const struct {
    const char* name;
    std::string program;
    std::string address;
    int exitCode;
    std::vector<std::string> lines;
  } rows[] = {
      {"web banner", VERCANO_WEB_HOST, server.Url("/banner"), 0, {"page 1: ", "page 3: "}},
      // The first report says attempt 1, its cause once; the host gives up
      // (exit 1) on a report of 5 or more.
      {"web banner, nobody listens", VERCANO_WEB_HOST, refused, 1,
       {"attempt 1 failed: connection refused: " + refused + "\n"}},
      {"CGI banner", VERCANO_HILO_HOST, server.Url("/cgi?ip=$remote_addr"), 0,
       {"banner 1: 1x1, link L, alternate text A\n", "banner 3: 1x1, link L, alternate text A\n"}},
      // Reintentar: the thread asks again; the host gives up after five
      // failed cycles, each naming the CGI's own failure.
      {"CGI banner, nobody listens", VERCANO_HILO_HOST, refused, 1,
       {"cycle 1 failed: " + refused, ": connection refused\n"}},
      {"banner page thread", VERCANO_THREAD_HOST, server.Url("/banner"), 0, {"page stored\n", "thread ended\n"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The host keeps its file in its private directory under this one,
    // and leaves nothing behind.
    vercano::testsupport::TempDir runtime;
    const ProgramRun run = RunProgram("env XDG_RUNTIME_DIR=" + Quoted(runtime.Path().string()) + " " +
                                      Quoted(row.program) + " " + Quoted(row.address));
    EXPECT_EQ(run.exitCode, row.exitCode) << run.output;
    for (const std::string& line : row.lines) EXPECT_NE(run.output.find(line), std::string::npos) << run.output;
    EXPECT_TRUE(fs::is_empty(runtime.Path())) << "a private file was left behind";
  }
}

}  // namespace
