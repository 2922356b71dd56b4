// Network calls blocked on workers end with the application: the HTTP
// client's Get and the internet operations' open and read raise the
// shutdown signal instead of waiting for their time-outs. One test: the
// application can shut down only once per process.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "support/Event.h"
#include "support/LoopbackServer.h"
#include "vercano/platform/Classes.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Http.h"
#include "vercano/platform/WinInet.h"

namespace {

namespace p = vercano::platform;
using vercano::testsupport::Event;
using vercano::testsupport::LoopbackServer;
using vercano::testsupport::Reply;

enum class Outcome { None, Returned, Shutdown, FrameworkError, OtherError };

// A worker whose body runs a call and records how it ended.
class CallThread final : public p::TThread {
 public:
  explicit CallThread(std::function<void()> call) : call_(std::move(call)) {}
  std::atomic<Outcome> outcome{Outcome::None};
  Event ended;

 protected:
  void Execute() override {
    try {
      call_();
      outcome = Outcome::Returned;
    } catch (const p::EApplicationShutdown&) {
      outcome = Outcome::Shutdown;
    } catch (const p::Exception&) {
      outcome = Outcome::FrameworkError;
    } catch (...) {
      outcome = Outcome::OtherError;
    }
    ended.Set();
  }

 private:
  std::function<void()> call_;
};

std::string ReadAllOn(p::HINTERNET request) {
  std::string bytes;
  char buffer[1024];
  p::DWORD read = 0;
  while (p::InternetReadFile(request, buffer, sizeof buffer, &read) != 0 && read > 0) {
    bytes.append(buffer, read);
  }
  return bytes;
}

TEST(NetworkShutdownTest, BlockedCallsOnWorkersEndWithTheApplication) {
  LoopbackServer server;
  server.SetReply("/silent", Reply::NeverAnswer());
  Reply trickle = Reply::Ok(std::string(5000, 't'));
  trickle.chunkSize = 10;
  trickle.delayBetweenPieces = std::chrono::seconds(60);
  server.SetReply("/trickle", trickle);
  server.SetReply("/fine", Reply::Ok("fine"));

  // Every time-out is far beyond the test's deadlines, so only the
  // shutdown can end these calls in time.
  auto get = std::make_unique<CallThread>([&] {
    p::TNMHTTP http(nullptr);
    http.Limits.StallTimeoutSeconds = 120;
    http.Get(server.Url("/silent"));
  });
  auto open = std::make_unique<CallThread>([&] {
    p::TInternetHandle session(p::InternetOpenA("Quelvaro", 0, nullptr, nullptr, 0));
    p::TInternetHandle request(p::InternetOpenUrlA(session.get(), server.Url("/silent").c_str(),
                                                   nullptr, 0, p::INTERNET_FLAG_RELOAD, 0));
  });
  Event opened;
  auto read = std::make_unique<CallThread>([&] {
    p::TInternetHandle session(p::InternetOpenA("Quelvaro", 0, nullptr, nullptr, 0));
    p::TInternetHandle request(p::InternetOpenUrlA(session.get(), server.Url("/trickle").c_str(),
                                                   nullptr, 0, p::INTERNET_FLAG_RELOAD, 0));
    opened.Set();
    if (request) ReadAllOn(request.get());
  });
  // Started before the shutdown, calling only after it.
  Event shutDown;
  auto lateGet = std::make_unique<CallThread>([&] {
    shutDown.Wait();
    p::TNMHTTP http(nullptr);
    http.Get(server.Url("/fine"));
  });
  auto lateOpen = std::make_unique<CallThread>([&] {
    shutDown.Wait();
    p::TInternetHandle session(p::InternetOpenA("Quelvaro", 0, nullptr, nullptr, 0));
    p::TInternetHandle request(p::InternetOpenUrlA(session.get(), server.Url("/fine").c_str(),
                                                   nullptr, 0, p::INTERNET_FLAG_RELOAD, 0));
  });

  for (CallThread* thread : {get.get(), open.get(), read.get(), lateGet.get(), lateOpen.get()}) {
    thread->Resume();
  }
  ASSERT_TRUE(opened.Wait());
  ASSERT_TRUE(server.WaitForRequests(3));

  p::Application->Shutdown(std::chrono::milliseconds(0));
  shutDown.Set();

  for (CallThread* thread : {get.get(), open.get(), read.get(), lateGet.get(), lateOpen.get()}) {
    ASSERT_TRUE(thread->ended.Wait(std::chrono::seconds(10)));
    thread->WaitFor();
    EXPECT_EQ(thread->outcome.load(), Outcome::Shutdown);
  }
  // The late calls never reached the server.
  EXPECT_EQ(server.RequestCount(), 3u);

  // The UI thread is no worker: its calls still run to the end.
  p::TNMHTTP http(nullptr);
  http.Get(server.Url("/fine"));
  EXPECT_EQ(http.Body, "fine");
  p::TInternetHandle session(p::InternetOpenA("Quelvaro", 0, nullptr, nullptr, 0));
  p::TInternetHandle request(p::InternetOpenUrlA(session.get(), server.Url("/fine").c_str(),
                                                 nullptr, 0, p::INTERNET_FLAG_RELOAD, 0));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(ReadAllOn(request.get()), "fine");
}

}  // namespace
