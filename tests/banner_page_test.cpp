// The page file a banner page thread writes for each fetched page: the
// bytes, the directory it lands in, the one error box, and what a stop
// before the page arrives leaves behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "banner_support.h"
#include "vercano/webbanner.h"

namespace vercano::bannertest {
namespace {

namespace fs = std::filesystem;
using testsupport::Reply;

class BannerPageTest : public BannerFixture {};

struct BodyCase {
  const char* name;
  std::string body;
};

std::string LargeBody() {
  std::string body;
  body.reserve(1 << 20);
  for (int i = 0; body.size() < (1u << 20); ++i) {
    body += static_cast<char>(i % 251);
    if (i % 97 == 0) body += "\r\n";
    if (i % 89 == 0) body += '\n';
  }
  return body;
}

TEST_F(BannerPageTest, PageFileHoldsHeadBodyTailAndOneCrLf) {
  const BodyCase cases[] = {
      {"empty body", ""},
      {"body ending in CR LF", "<p>one</p>\r\n<p>two</p>\r\n"},
      {"lone line feeds", "a\nb\n\nc"},
      {"bytes above 0x7F", "ni\xF1o \xE9t\xE9 \x80\x81\xFE\xFF"},
      {"own HTML and BODY elements", "<HTML><BODY bgcolor=red>x</BODY></HTML>"},
      {"NUL and CR bytes", std::string("a\0b\rc", 5)},
      {"a megabyte with mixed line ends", LargeBody()},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PagePath(std::string("page-") + std::to_string(&c - cases) + ".html");
    const std::string urlPath = "/body" + std::to_string(&c - cases);
    server.SetReply(urlPath, Reply::Ok(c.body));
    LoadRecorder recorder;
    const auto started = threads.Start(server.Url(urlPath), 0, path, recorder.Handler());
    ASSERT_TRUE(PumpUntil([&] { return recorder.Count() == 1; }));
    const auto stored = ReadFile(path);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), c.body.size() + 102);
    EXPECT_TRUE(*stored == Page(c.body)) << "the page file differs from head + body + tail + CR LF";
    EXPECT_EQ(stored->substr(0, 86), THiloBanner::PageHead);
    EXPECT_EQ(stored->substr(stored->size() - 16), "</BODY></HTML>\r\n");
    WithThread(started.ref, [](ProbeThread& t) { t.DetachAlfinalizar(); });
  }
  EXPECT_TRUE(Boxes().empty());
}

enum class Where { Given, BareNameInWorkingDirectory };

struct DirectoryCase {
  const char* name;
  const char* relativePath;  // under the test's directory
  const char* makeDirectory;  // created before the thread starts, if any
  Where where;
  bool stored;
};

// Changes the working directory for the scope of one case.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& to) : previous_(fs::current_path()) { fs::current_path(to); }
  ~WorkingDirectory() { fs::current_path(previous_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path previous_;
};

TEST_F(BannerPageTest, MissingDirectoryIsCreatedOneLevelDeepElseTheBoxIsShown) {
  const DirectoryCase cases[] = {
      {"directory exists", "here/page.html", "here", Where::Given, true},
      {"directory missing, parent exists", "new/page.html", nullptr, Where::Given, true},
      {"directory and parent missing", "a/b/page.html", nullptr, Where::Given, false},
      {"path names a directory", "taken", "taken/keep", Where::Given, false},
      {"bare file name", "bare.html", nullptr, Where::BareNameInWorkingDirectory, true},
  };
  const std::string body = "<img src=banner.gif>";
  server.SetReply("/banner", Reply::Ok(body));
  for (const DirectoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    BoxRecorder::Instance().Reset();
    if (c.makeDirectory != nullptr) fs::create_directories(dir.File(c.makeDirectory));
    const fs::path full = dir.File(c.relativePath);

    LoadRecorder recorder;
    std::size_t boxesAtReport = 0;
    recorder.onLoad = [&](p::TObject*) { boxesAtReport = Boxes().size(); };
    std::optional<WorkingDirectory> cwd;
    std::string given = full.string();
    if (c.where == Where::BareNameInWorkingDirectory) {
      cwd.emplace(dir.Path());
      given = c.relativePath;
    }
    const auto started = threads.Start(server.Url("/banner"), 0, given, recorder.Handler());
    ASSERT_TRUE(PumpUntil([&] { return recorder.Count() == 1; }));
    cwd.reset();
    WithThread(started.ref, [](ProbeThread& t) { t.DetachAlfinalizar(); });

    if (c.stored) {
      EXPECT_EQ(ReadFile(full), Page(body));
      EXPECT_TRUE(Boxes().empty());
    } else {
      ASSERT_EQ(Boxes().size(), 1u);
      EXPECT_EQ(Boxes()[0].text, "Error de E/S");
      EXPECT_EQ(Boxes()[0].caption, "Error");
      EXPECT_EQ(Boxes()[0].flags, p::MB_OK);
      EXPECT_TRUE(Boxes()[0].onUIThread);
      // The box comes first and the load is still reported after it.
      EXPECT_EQ(boxesAtReport, 1u);
      EXPECT_FALSE(fs::is_regular_file(full));
    }
  }
  // Only one level is ever created.
  EXPECT_FALSE(fs::exists(dir.File("a")));
}

// A host that assigned the write failure event gets the file and the
// error on the UI thread instead of the box; one that did not, and one
// whose component has gone, do not get it.
struct WriteFailureRecorder {
  void Failed(p::TObject* sender, const p::AnsiString& file, const p::AnsiString& error) {
    calls.push_back({sender, file, error, p::Application->IsUIThread()});
  }
  struct Call {
    p::TObject* sender;
    std::string file;
    std::string error;
    bool onUIThread;
  };
  std::vector<Call> calls;
};

TEST_F(BannerPageTest, AnAssignedWriteFailureEventReplacesTheBox) {
  server.SetReply("/banner", Reply::Ok("<p>banner</p>"));
  const std::string unwritable = (dir.File("a") / "b" / "page.html").string();
  const struct {
    const char* name;
    bool component;
    bool assign;
  } rows[] = {
      {"component with the event", true, true},
      {"component without it", true, false},
      {"thread with the event", false, true},
      {"thread without it", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BoxRecorder::Instance().Reset();
    WriteFailureRecorder writes;
    const auto handler = TEscrituraEvent::Bind<&WriteFailureRecorder::Failed>(&writes);
    LoadRecorder pageLoads;
    p::TObject* sender = nullptr;
    std::unique_ptr<VercanoWeb> web;
    if (row.component) {
      web = std::make_unique<VercanoWeb>(nullptr);
      web->SetDireccion(server.Url("/banner"));
      web->SetAlNotificarCarga(pageLoads.Handler());
      if (row.assign) web->SetAlFallarEscritura(handler);
      web->CargarImagen(unwritable);
      sender = web.get();
    } else {
      const auto started = threads.Start(server.Url("/banner"), 0, unwritable, pageLoads.Handler(),
                                         nullptr, [&](ProbeThread& t) {
                                           if (row.assign) t.SetAlFallarEscritura(handler);
                                         });
      sender = const_cast<ProbeThread*>(started.address);
    }
    ASSERT_TRUE(PumpUntil([&] { return pageLoads.Count() == 1; }));
    if (row.assign) {
      EXPECT_TRUE(Boxes().empty());
      ASSERT_EQ(writes.calls.size(), 1u);
      EXPECT_EQ(writes.calls[0].sender, sender);
      EXPECT_EQ(writes.calls[0].file, unwritable);
      EXPECT_FALSE(writes.calls[0].error.empty());
      EXPECT_TRUE(writes.calls[0].onUIThread);
    } else {
      EXPECT_TRUE(writes.calls.empty());
      ASSERT_EQ(Boxes().size(), 1u);
      EXPECT_EQ(Boxes()[0].text, "Error de E/S");
    }
  }
}

TEST_F(BannerPageTest, SecondFetchLeavesOnlyTheSecondPage) {
  const std::string first(5000, 'L');
  const std::string second = "short";
  // The handler holds what it serves: the server outlives this body.
  auto served = std::make_shared<std::atomic<int>>(0);
  server.SetHandler("/banner", [first, second, served](const testsupport::RecordedRequest&) {
    return Reply::Ok(served->fetch_add(1) == 0 ? first : second);
  });
  const std::string path = PagePath();
  const auto started = threads.Start(server.Url("/banner"), 0, path, loads.Handler());
  ASSERT_TRUE(PumpUntil([&] { return loads.Count() == 1; }));
  EXPECT_EQ(ReadFile(path), Page(first));
  // The wait for the go-ahead begins right after the pause: keep asking
  // until the next page is in, and no more once it is (a go-ahead after
  // the second report would bring a third fetch).
  ASSERT_TRUE(PumpUntil([&] {
    if (loads.Count() == 2) return true;
    WithThread(started.ref, [](ProbeThread& t) { t.VuelveACargar(); });
    return false;
  }));
  EXPECT_EQ(ReadFile(path), Page(second));
  EXPECT_EQ(server.RequestCount(), 2u);
}

// A stop before the page arrives: the file is left as it was, whether an
// earlier run left one or none, and nothing is reported or shown.
TEST_F(BannerPageTest, StopBeforeThePageArrivesLeavesTheFileAsItWas) {
  struct Row {
    const char* name;
    std::optional<std::string> earlierPage;
  };
  const Row rows[] = {
      {"a page from an earlier run", "the page of an earlier run"},
      {"no file yet", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = std::string("stop-") + std::to_string(&row - rows) + ".html";
    const std::string path = PagePath(name);
    if (row.earlierPage) dir.Write(name, *row.earlierPage);
    const std::string urlPath = "/stop" + std::to_string(&row - rows);
    auto gate = SetGatedReply(urlPath, Reply::Ok("new banner"));
    const auto requestsBefore = server.RequestCount();
    const auto started = threads.Start(server.Url(urlPath), 0, path, loads.Handler());
    ASSERT_TRUE(server.WaitForRequests(requestsBefore + 1));
    WithThread(started.ref, [](ProbeThread& t) { t.Terminar(); });
    gate->Open();
    // The client goes when the GET is over, and with it the success
    // handler and any report it made (a report blocks the worker until it
    // has run).
    ASSERT_TRUE(PumpUntil([] { return FetchClientsAlive() == 0; }));
    EXPECT_EQ(ReadFile(path), row.earlierPage);
    EXPECT_EQ(loads.Count(), 0);
    EXPECT_TRUE(Boxes().empty());
    WithThread(started.ref, [](ProbeThread& t) { EXPECT_EQ(t.completions.load(), 0); });
  }
}

}  // namespace
}  // namespace vercano::bannertest
