// Helpers for tests of the desktop backend: the backend itself, windows
// on the test's X server, WebKit loads, scripts and snapshots, other
// programs (xdotool) run while the loop goes on.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vercano/gtk/GtkBackend.h"

// WebKit, GIO and the widgets that use them run threads of their own,
// ordered by atomics that ThreadSanitizer cannot see in the system's
// libraries; a test that starts them is skipped under it (and says so).
#if defined(__SANITIZE_THREAD__)
#define VERCANO_SKIP_UNDER_THREAD_SANITIZER() \
  GTEST_SKIP() << "starts WebKit or GIO threads, which ThreadSanitizer cannot follow"
#else
#define VERCANO_SKIP_UNDER_THREAD_SANITIZER() static_cast<void>(0)
#endif

namespace vercano::gtktest {

// WebKit may stall for a second or so now and then.
inline constexpr std::chrono::milliseconds kDeadline{20000};

// The desktop backend, installed at the first call.
gtk::TGtkBackend& Desktop();

// Runs the application's loop until done() holds; false when the deadline
// passed first.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = kDeadline);

// A shown top-level window around child, width by height; destroyed (with
// child) by the destructor.
class TestWindow {
 public:
  TestWindow(GtkWidget* child, int width, int height);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  GtkWidget* Widget() const { return window_; }
  // The X window, for xdotool.
  std::string Xid() const;

 private:
  GtkWidget* window_;
};

// Counts the finished and failed loads of a view.
class LoadWatch {
 public:
  explicit LoadWatch(WebKitWebView* view);
  ~LoadWatch();
  LoadWatch(const LoadWatch&) = delete;
  LoadWatch& operator=(const LoadWatch&) = delete;

  int Finished() const { return finished_; }
  int Failed() const { return failed_; }
  // Waits until Finished() reaches count.
  bool WaitFinished(int count, std::chrono::milliseconds deadline = kDeadline);

 private:
  WebKitWebView* view_;
  gulong changed_;
  gulong failedHandler_;
  int finished_ = 0;
  int failed_ = 0;
};

// The result of a script in the view's page, as text; none when it
// raised or did not finish in time.
std::optional<std::string> Evaluate(WebKitWebView* view, const std::string& script);

// Waits until script yields "true" in the page.
bool WaitForScript(WebKitWebView* view, const std::string& script, std::chrono::milliseconds deadline = kDeadline);

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
std::string ToString(const Rgb& colour);

// WebKit's own rendering of the view's visible part.
class Snapshot {
 public:
  static std::optional<Snapshot> Take(WebKitWebView* view);
  // A copy of an image surface's pixels (any other surface is drawn
  // into one first).
  static Snapshot FromSurface(cairo_surface_t* surface);
  int Width() const { return width_; }
  int Height() const { return height_; }
  Rgb At(int x, int y) const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<Rgb> pixels_;
};

// The pixels a widget draws (into an image the size of its allocation).
std::optional<Snapshot> Draw(GtkWidget* widget);

// A PNG file's bytes: width by height of one colour.
std::string SolidPng(int width, int height, Rgb colour);

// Another program, run while the loop goes on; killed if it still runs
// when the object goes.
class ChildProgram {
 public:
  // Starts argv (searched on PATH), its output and errors going to
  // outputFile when one is given. Started() tells whether it started.
  explicit ChildProgram(const std::vector<std::string>& argv, const std::string& outputFile = {});
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool Started() const { return pid_ > 0; }
  // Runs the loop until the program ended: its exit status (128 + N when
  // signal N ended it), or none when the deadline passed first.
  std::optional<int> Wait(std::chrono::milliseconds deadline = kDeadline);

 private:
  struct Exit;
  GPid pid_ = 0;
  std::shared_ptr<Exit> exit_;
};

// Runs a program to its end; its exit status, or -1 when it could not
// start or did not end by the deadline.
int RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds deadline = kDeadline);

// Asks an X window to close, as a window manager's close button does.
void RequestClose(unsigned long xid);

// Gives the X input focus to window (and waits until it has it).
bool Focus(const TestWindow& window);
// xdotool with these arguments; true when it succeeded.
bool Xdotool(const std::vector<std::string>& args);

}  // namespace vercano::gtktest
