// Kept transfer handles leave the process's signal dispositions alone, also
// when the idle cache is full and a handle given back is freed: every change
// of a disposition walks all the threads of the process under the signal
// lock, which with thousands of workers costs more than the transfer.
//
// This program defines sigaction itself (exported, so the libraries' calls
// reach it) and counts the calls that would change SIGPIPE's action.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"
#include "vercano/platform/WinInet.h"

namespace {

std::atomic<int> pipeActionChanges{0};

using SigactionFunction = int (*)(int, const struct sigaction*, struct sigaction*);

SigactionFunction RealSigaction() {
  static const auto real = reinterpret_cast<SigactionFunction>(dlsym(RTLD_NEXT, "sigaction"));
  return real;
}

}  // namespace

extern "C" int sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
  if (signal == SIGPIPE && action != nullptr) pipeActionChanges.fetch_add(1);
  return RealSigaction()(signal, action, old);
}

namespace {

namespace p = vercano::platform;
using vercano::testsupport::LoopbackServer;
using vercano::testsupport::Reply;

// More requests open at once than the idle cache keeps, so that closing
// them frees some of their handles.
constexpr int kOpenAtOnce = 400;

TEST(TransferSignals, HandlesFreedPastTheIdleCacheLeaveSigpipeAlone) {
  // The interposition itself must work, or the count below proves nothing.
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  const int before = pipeActionChanges.load();
  ASSERT_EQ(::sigaction(SIGPIPE, &current, nullptr), 0);
  ASSERT_EQ(pipeActionChanges.load(), before + 1);

  LoopbackServer server;
  server.SetReply("/banner", Reply::Ok("banner"));
  const std::string url = server.Url("/banner");
  p::TInternetHandle session(
      p::InternetOpenA("Quelvaro", p::INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  ASSERT_TRUE(session);

  const int changesAtStart = pipeActionChanges.load();
  {
    std::vector<p::TInternetHandle> requests;
    for (int i = 0; i < kOpenAtOnce; ++i) {
      requests.emplace_back(p::InternetOpenUrlA(session.get(), url.c_str(), nullptr, 0,
                                                p::INTERNET_FLAG_RELOAD, 0));
      ASSERT_TRUE(requests.back()) << "request " << i << ": " << p::InternetLastFailure();
    }
  }  // closed together: the cache keeps some handles and frees the rest
  EXPECT_EQ(pipeActionChanges.load(), changesAtStart);
}

}  // namespace
