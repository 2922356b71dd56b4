// A host abandons its CGI banner thread in every state of the cycle and
// frees the picture and the buffers as soon as Abandonar returns (under the
// address sanitizer a late hand-off would be a use after free): the thread
// ends by itself, long before any server or time bound would have ended
// it, and reports nothing more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/CgiHost.h"
#include "support/Images.h"
#include "support/LoopbackServer.h"
#include "support/UiPump.h"
#include "vercano/Hilo.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Graphics.h"

namespace vercano {
namespace {

namespace p = platform;
using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::PumpUntil;
using testsupport::Reply;

constexpr int kTenMinutes = 600000;

// The headless loop's waits, counting the wakes: every item queued for the
// UI thread wakes it, so while nothing else queues, a new wake says that
// the hand-off waits in the queue.
class WakeCountingBackend : public p::TApplicationBackend {
 public:
  void WaitForWork(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    std::unique_lock guard(lock_);
    const auto woken = [this] { return woken_; };
    if (deadline) {
      changed_.wait_until(guard, *deadline, woken);
    } else {
      changed_.wait(guard, woken);
    }
    woken_ = false;
  }
  void Wake() override {
    wakes_.fetch_add(1);
    {
      const std::lock_guard guard(lock_);
      woken_ = true;
    }
    changed_.notify_one();
  }
  int ShowMessageBox(const p::AnsiString&, const p::AnsiString&, p::UINT) override { return p::IDOK; }
  void DocumentChanged(p::TWebBrowser&) override {}
  int Wakes() const { return wakes_.load(); }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool woken_ = false;
  std::atomic<int> wakes_{0};
};

// Installed before the first thread of the program starts.
WakeCountingBackend& CountingBackend() {
  static WakeCountingBackend* const installed = [] {
    auto backend = std::make_unique<WakeCountingBackend>();
    WakeCountingBackend* raw = backend.get();
    p::Application->InstallBackend(std::move(backend));
    return raw;
  }();
  return *installed;
}

// Polls without handling the queue, so that work the thread queued stays
// there.
bool WaitWithoutPumping(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class HiloAbandon : public testsupport::CgiHost {
 protected:
  void SetUp() override {
    CountingBackend();
    CgiHost::SetUp();
    images_.SetReply("/i.gif", Reply::Ok(gif_, "image/gif"));
    images_.SetReply("/silent.gif", Reply::NeverAnswer());
    cgi_.SetReply("/silent-cgi", Reply::NeverAnswer());
    cgi_.SetReply("/failing-cgi", Reply::Status(500));
    cgi_.SetReply("/cgi", Reply::Ok(Banner("/i.gif")));
    cgi_.SetReply("/cgi-silent-image", Reply::Ok(Banner("/silent.gif")));
  }

  std::string Banner(const std::string& imagePath) const {
    return testsupport::BannerReply("L", images_.Url(imagePath), "A");
  }

  // On objects of the host's own, which AbandonAndFree frees right after
  // Abandonar.
  void Start(const std::string& path, int intervalo, const TAjustesHilo& ajustes = {}) {
    host_ = std::make_unique<testsupport::HostObjects>();
    StartWith(host_->picture, host_->link, host_->alterna, cgi_.Url(path), intervalo, ajustes);
  }

  static std::size_t CountFor(const LoopbackServer& server, const std::string& path) {
    std::size_t count = 0;
    for (const auto& request : server.Requests()) count += request.path == path ? 1 : 0;
    return count;
  }

  std::size_t Reports() const { return arrivals_.size() + failures_.size() + ended_; }

  // Abandons twice, frees the host's objects, and waits for the end.
  void AbandonAndFree() {
    std::size_t reportsBefore = 0;
    {
      auto t = hilo_.Lock();
      ASSERT_TRUE(t) << "the thread ended before it was abandoned";
      t->Abandonar();
      t->Abandonar();  // harmless
      reportsBefore = Reports();
    }
    host_.reset();
    EXPECT_TRUE(PumpUntil([this] { return !hilo_.Alive(); })) << "the abandoned thread lives on";
    // A report that was still on its way would come now.
    testsupport::PumpPending();
    EXPECT_EQ(Reports(), reportsBefore) << "reported after Abandonar";
    // Once ended, a reference gives nothing to abandon.
    EXPECT_FALSE(hilo_.Lock());
  }

  const std::string gif_ = testsupport::Gif(10, 13, 26);
  std::unique_ptr<testsupport::HostObjects> host_;
};

TEST_F(HiloAbandon, WaitingForTheGoAhead) {
  Start("/cgi", 0);
  ASSERT_TRUE(PumpUntil([this] {
    return arrivals_.size() == 1 && Waiting();
  }));
  AbandonAndFree();
}

TEST_F(HiloAbandon, PausingAfterAHandOff) {
  Start("/cgi", kTenMinutes);
  ASSERT_TRUE(PumpUntil([this] { return arrivals_.size() == 1; }));
  AbandonAndFree();
}

TEST_F(HiloAbandon, AskingACgiThatNeverAnswers) {
  Start("/silent-cgi", 0);
  ASSERT_TRUE(PumpUntil([this] { return CountFor(cgi_, "/silent-cgi") == 1; }));
  AbandonAndFree();
  EXPECT_TRUE(failures_.empty()) << "the cut request was reported as a failure";
}

TEST_F(HiloAbandon, DownloadingAnImageThatNeverComes) {
  Start("/cgi-silent-image", 0);
  ASSERT_TRUE(PumpUntil([this] { return CountFor(images_, "/silent.gif") == 1; }));
  AbandonAndFree();
}

TEST_F(HiloAbandon, InTheBackOffBetweenFailedCycles) {
  TAjustesHilo ajustes;
  ajustes.Reintentar = true;
  ajustes.PrimeraPausa = kTenMinutes;  // the second retry waits ten minutes
  Start("/failing-cgi", 0, ajustes);
  ASSERT_TRUE(PumpUntil([this] { return CountFor(cgi_, "/failing-cgi") >= 2 && !failures_.empty(); }));
  AbandonAndFree();
}

// The hand-off waits in the queue: the UI thread does not handle it until
// the thread has been abandoned and the host's objects are gone.
TEST_F(HiloAbandon, WithItsHandOffInTheQueue) {
  const int wakes = CountingBackend().Wakes();
  Start("/cgi", 0);
  // The hand-off follows the closing of the complete image file, and is
  // the first item the thread queues.
  ASSERT_TRUE(WaitWithoutPumping([&] {
    std::error_code ignored;
    return std::filesystem::file_size(imageFile_, ignored) == gif_.size() &&
           CountingBackend().Wakes() > wakes;
  }));
  AbandonAndFree();
  EXPECT_TRUE(arrivals_.empty());
}

}  // namespace
}  // namespace vercano
