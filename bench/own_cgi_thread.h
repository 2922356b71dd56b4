// The CGI cycle as one would write it by hand, one condition per thread:
// fetch the reply with a reused easy handle, take the image address out of
// it, fetch the image into a file and decode it on the thread, hand off to
// the UI thread and wait for it there, then wait for the go-ahead. The
// first cycle runs at once.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <strings.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "curl_baseline.h"

namespace vercano::bench {

// Hands the hand-written threads' pictures to the UI thread.
class OwnUiQueue;

class OwnCgiThread {
 public:
  OwnCgiThread(OwnUiQueue& ui, std::string cgi, std::string file)
      : ui_(ui), cgi_(std::move(cgi)), file_(std::move(file)), thread_([this] { Loop(); }) {}
  ~OwnCgiThread() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    changed_.notify_one();
    thread_.join();
    for (GdkPixbuf* picture : {decoded_, shown_}) {
      if (picture != nullptr) g_object_unref(picture);
    }
  }

  // The UI thread's part of the hand-off: the decoded picture is taken,
  // the previous one goes back to the worker to be freed there.
  void HandOff() {
    std::swap(shown_, decoded_);
    if (shown_ != nullptr) width_ = gdk_pixbuf_get_width(shown_);
    std::snprintf(link_.data(), link_.size(), "%s", link.c_str());
    {
      std::lock_guard guard(lock_);
      handedOff_ = true;
    }
    changed_.notify_one();
  }

  // Gives the go-ahead when the thread waits for it; false when it does not.
  bool GoAheadIfWaiting() {
    {
      std::lock_guard guard(lock_);
      if (!waiting_ || goAhead_) return false;
      goAhead_ = true;
    }
    changed_.notify_one();
    return true;
  }

  // The cycle is over: the thread waits for its go-ahead.
  bool WaitsForGoAhead() {
    std::lock_guard guard(lock_);
    return waiting_ && !goAhead_;
  }

  // The width of the picture the UI thread holds (0: none yet).
  int ShownWidth() const { return width_; }

  std::string link;  // written by the worker before the hand-off

 private:
  void Loop();

  OwnUiQueue& ui_;
  std::string cgi_;
  std::string file_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool handedOff_ = false;
  bool waiting_ = false;
  bool goAhead_ = false;
  bool stop_ = false;
  GdkPixbuf* decoded_ = nullptr;   // the worker's until the hand-off
  GdkPixbuf* shown_ = nullptr;     // the UI thread's
  int width_ = 0;                  // UI thread only
  std::array<char, 256> link_{};   // UI thread only
  std::thread thread_;
};

class OwnUiQueue {
 public:
  void Post(OwnCgiThread* thread) {
    {
      std::lock_guard guard(lock_);
      queue_.push_back(thread);
    }
    changed_.notify_one();
  }
  // Runs the hand-offs queued now.
  void RunQueued() {
    std::deque<OwnCgiThread*> taken;
    {
      std::lock_guard guard(lock_);
      taken.swap(queue_);
    }
    for (OwnCgiThread* thread : taken) thread->HandOff();
  }
  // Runs the hand-offs queued now; then waits until one is queued or
  // until the deadline.
  void RunThenWait(std::chrono::steady_clock::time_point deadline) {
    RunQueued();
    std::unique_lock guard(lock_);
    changed_.wait_until(guard, deadline, [this] { return !queue_.empty(); });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<OwnCgiThread*> queue_;
};

inline void OwnCgiThread::Loop() {
  const EasyHandle easy = NewEasy();
  std::string reply;
  for (;;) {
    if (EasyGetString(easy.get(), cgi_, reply)) {
      const char* start = strcasestr(reply.c_str(), "<IMG SRC=\"");
      const char* value = start == nullptr ? nullptr : start + 10;
      const char* end = value == nullptr ? nullptr : std::strchr(value, '"');
      if (end != nullptr) EasyGetFile(easy.get(), std::string(value, end), file_);
      link = reply.substr(0, 8);
      // Decoded here, as the package does, not on the UI thread.
      if (decoded_ != nullptr) g_object_unref(decoded_);
      decoded_ = gdk_pixbuf_new_from_file(file_.c_str(), nullptr);
    }
    ui_.Post(this);
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return handedOff_ || stop_; });
    handedOff_ = false;
    waiting_ = true;
    changed_.wait(guard, [this] { return goAhead_ || stop_; });
    waiting_ = false;
    goAhead_ = false;
    if (stop_) return;
  }
}

}  // namespace vercano::bench
