// The application's shutdown releases banner page threads in every state,
// including one that retries its GET against a closed port for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "banner_support.h"

namespace vercano::bannertest {
namespace {

using testsupport::Reply;

TEST(BannerShutdown, EveryBannerThreadEndsWhenTheApplicationShutsDown) {
  // The shutdown is for good: one run per process.
  if (p::Application->ShuttingDown()) GTEST_SKIP() << "the application has already shut down";
  testsupport::LoopbackServer server;
  testsupport::TempDir dir;
  server.SetReply("/page", Reply::Ok("p"));
  server.SetReply("/silent", Reply::NeverAnswer());
  StartedThreads threads;
  LoadRecorder loads;
  RecordingWindow window;

  // Retrying without end: nothing listens on the port.
  const auto retrying =
      threads.Start(testsupport::ClosedPortUrl("/page"), 0, dir.File("r.html").string(),
                    loads.Handler());
  // In a GET that is never answered.
  const auto fetching =
      threads.Start(server.Url("/silent"), 0, dir.File("f.html").string(), loads.Handler());
  // Sleeping through a pause of ten minutes after its page.
  const auto pausing = threads.Start(server.Url("/page"), 600000, dir.File("p.html").string(),
                                     loads.Handler());
  ASSERT_TRUE(PumpUntil([&] { return loads.Count() == 1; }));
  // Waiting for a go-ahead that never comes.
  const auto waiting =
      threads.Start(server.Url("/page"), 0, dir.File("w.html").string(), loads.Handler());
  ASSERT_TRUE(PumpUntil([&] { return loads.Count() == 2; }));
  // Blocked in its report: the UI loop no longer runs.
  const auto reporting =
      threads.Start(server.Url("/page"), 0, dir.File("s.html").string(), loads.Handler());
  ASSERT_TRUE(server.WaitForRequests(3));
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!ReadFile(dir.File("s.html")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(ReadFile(dir.File("s.html")).has_value());

  for (const auto* started : {&retrying, &fetching, &pausing, &waiting, &reporting}) {
    EXPECT_TRUE(started->ref.Alive());
  }
  ASSERT_EQ(p::Application->LiveThreadCount(), 5);
  p::Application->Shutdown(std::chrono::milliseconds(kDeadline));
  const std::pair<const char*, const StartedThreads::Started*> all[] = {
      {"retrying", &retrying}, {"fetching", &fetching}, {"pausing", &pausing},
      {"waiting", &waiting},   {"reporting", &reporting}};
  for (const auto& [name, started] : all) EXPECT_FALSE(started->ref.Alive()) << name;
  EXPECT_EQ(p::Application->LiveThreadCount(), 0);
  EXPECT_EQ(p::Application->Watchers.Count(), 0u);
}

}  // namespace
}  // namespace vercano::bannertest
