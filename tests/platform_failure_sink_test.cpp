// The libraries' failure reports: the sink a host may replace, what the
// default writes to stderr, and reports from the message loop and from a
// CGI thread's host handler reaching it.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/UiPump.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/SysUtils.h"

namespace {

namespace p = vercano::platform;

// Collects the reports while it lives, then gives the sink back.
class SinkRecorder {
 public:
  SinkRecorder() : previous_(p::SetFailureSink([this](const std::string& report) { Add(report); })) {}
  ~SinkRecorder() { p::SetFailureSink(std::move(previous_)); }
  SinkRecorder(const SinkRecorder&) = delete;
  SinkRecorder& operator=(const SinkRecorder&) = delete;

  std::vector<std::string> Reports() {
    const std::lock_guard guard(lock_);
    return reports_;
  }

 private:
  void Add(const std::string& report) {
    const std::lock_guard guard(lock_);
    reports_.push_back(report);
  }
  std::mutex lock_;
  std::vector<std::string> reports_;
  p::TFailureSink previous_;
};

TEST(PrintableLine, EscapesWhatATerminalWouldActOn) {
  struct Row {
    const char* name;
    std::string text;
    std::string printed;
  };
  const Row rows[] = {
      {"plain text", "cannot open http://a.test/x: no browser", "cannot open http://a.test/x: no browser"},
      {"an escape sequence", "red \x1b[31mtext", "red \\x1B[31mtext"},
      {"line ends and a tab", "one\r\ntwo\tthree", "one\\x0D\\x0Atwo\\x09three"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7F"},
      {"a raw 8-bit CSI", "x\x9b" "2J", "x\\x9B2J"},
      {"valid two, three and four byte UTF-8", "ni\xc3\xb1o \xe2\x82\xac \xf0\x9f\x98\x80",
       "ni\xc3\xb1o \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a C1 control as UTF-8", "\xc2\x9b", "\xc2\x9b"},
      {"an overlong form", "\xc0\xaf", "\\xC0\\xAF"},
      {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"a sequence cut short at the end", "ab\xe2\x82", "ab\\xE2\\x82"},
      {"Latin-1 text", "ni\xf1o", "ni\\xF1o"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(p::PrintableLine(row.text), row.printed) << row.name;
  }
}

TEST(FailureSink, TheDefaultWritesOnePrintableLineToStderr) {
  testing::internal::CaptureStderr();
  p::ReportFailure("link \x1b]0;title\x07 failed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "link \\x1B]0;title\\x07 failed\n");
}

TEST(FailureSink, AReplacedSinkGetsTheReportsAndTheDefaultComesBack) {
  {
    SinkRecorder recorder;
    testing::internal::CaptureStderr();
    p::ReportFailure("first");
    p::ReportFailure("second");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(recorder.Reports(), (std::vector<std::string>{"first", "second"}));
  }
  testing::internal::CaptureStderr();
  p::ReportFailure("after");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "after\n");
}

TEST(FailureSink, NoSinkSeesAPassword) {
  {
    SinkRecorder recorder;
    p::ReportFailure("cannot open http://user:secret@example.com/ad: no browser");
    EXPECT_EQ(recorder.Reports(),
              (std::vector<std::string>{"cannot open http://user:***@example.com/ad: no browser"}));
  }
  testing::internal::CaptureStderr();
  p::ReportFailure("cannot open https://a:b@h/: no browser");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "cannot open https://a:***@h/: no browser\n");
}

TEST(FailureSink, ASinkThatRaisesDoesNotFailTheReport) {
  p::TFailureSink previous =
      p::SetFailureSink([](const std::string&) { throw std::runtime_error("the sink failed"); });
  EXPECT_NO_THROW(p::ReportFailure("dropped"));
  p::SetFailureSink(std::move(previous));
}

TEST(FailureSink, AQueuedCallThatRaisesIsReportedThroughTheSink) {
  SinkRecorder recorder;
  ASSERT_TRUE(p::Application->Queue([] { throw std::runtime_error("queued work failed"); }));
  p::Application->ProcessMessages();
  EXPECT_EQ(recorder.Reports(),
            (std::vector<std::string>{"Exception in a message handler: queued work failed"}));
}

}  // namespace
