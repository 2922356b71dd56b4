// The desktop host of docs/hosts.md on the test's display: a GtkApplication
// whose loop runs the banners, which refresh by themselves; it closes its
// window after three pages and ends cleanly, leaving no private file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/GtkTest.h"
#include "support/Desktop.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "vercano/platform/Forms.h"

namespace vercano::gtktest {
namespace {

using namespace std::chrono_literals;

TEST(DocsGtkHost, ShowsThreeRefreshedPagesAndEndsWithItsWindow) {
  VERCANO_SKIP_UNDER_THREAD_SANITIZER();
  LoopbackServer server;
  server.SetReply("/banner", Reply::Ok("<P>banner</P>"));
  server.SetReply("/i.png", Reply::Ok(vercano::gtktest::SolidPng(4, 3, {1, 2, 3}), "image/png"));
  server.SetReply("/cgi", Reply::Ok("<A HREF=\"L\"><IMG SRC=\"" + server.Url("/i.png") + "\" ALT=\"A\"></A>"));
  TempDir dir;
  TempDir runtime;
  const auto output = dir.File("output.txt");
  ChildProgram host({"env", "XDG_RUNTIME_DIR=" + runtime.Path().string(), VERCANO_GTK_HOST_PROGRAM,
                     server.Url("/banner"), server.Url("/cgi?ip=$remote_addr")},
                    output.string());
  ASSERT_TRUE(host.Started());
  const auto status = host.Wait(60s);
  const std::string text = ReadWholeFile(output);
  ASSERT_TRUE(status.has_value()) << "still running:\n" << text;
  EXPECT_EQ(*status, 0) << text;
  for (const char* line : {"page 1 shown\n", "page 3 shown\n", "picture 1: 4x3\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find("page 4 shown"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::is_empty(runtime.Path())) << "a private file was left behind";
}

}  // namespace
}  // namespace vercano::gtktest
