/*
 * Gives GTK tests their windows, page scripts, pixel reads and child programs. Waiting goes
 * through PumpUntil, which makes sure the backend is installed and then runs the main loop, so
 * signals, WebKit callbacks and child exits arrive while a test waits. Evaluate, Snapshot::Take
 * and ChildProgram each share a small record with a GLib callback; the callback fills it and sets
 * done, which is what the waiting condition looks at. WebKit snapshots and widget drawings both
 * end in FromSurface, so they yield the same kind of pixel array.
 */
#include "support/Desktop.h"

#include <gdk/gdkx.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>

#include "support/UiPump.h"
#include "vercano/platform/Forms.h"

namespace vercano::gtktest {
namespace {

using Clock = std::chrono::steady_clock;

// State shared with an asynchronous GLib callback, which may come after
// the waiting side gave up: the callback holds its own reference.
template <typename T>
struct Pending {
  bool done = false;
  T value{};
};

// A GLib callback receives only a bare pointer, so the extra reference travels as a shared_ptr on
// the heap. The callback has to take it into a unique_ptr, which frees it on every path out.
template <typename T>
std::shared_ptr<Pending<T>>* Hold(const std::shared_ptr<Pending<T>>& pending) {
  return new std::shared_ptr<Pending<T>>(pending);
}

}  // namespace

gtk::TGtkBackend& Desktop() {
  // The local static makes Install() run once, however many helpers ask for the backend.
  static gtk::TGtkBackend& backend = gtk::TGtkBackend::Install();
  return backend;
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  Desktop();
  return testsupport::PumpUntil(done, deadline);
}

TestWindow::TestWindow(GtkWidget* child, int width, int height) {
  Desktop();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  gtk_window_move(GTK_WINDOW(window_), 0, 0);
  if (child != nullptr) {
    // The size request is a minimum, so the layout cannot give the child less than the width that
    // the wait below compares exactly.
    gtk_widget_set_size_request(child, width, height);
    gtk_container_add(GTK_CONTAINER(window_), child);
  }
  gtk_widget_show_all(window_);
  // Mapping and layout complete in later turns of the loop. Tests that read pixels or send input
  // need both, so the wait asks for a viewable X window and, with a child, its final width: 468
  // requested means 468 allocated.
  const bool shown = PumpUntil([&] {
    GdkWindow* gdkWindow = gtk_widget_get_window(window_);
    return gtk_widget_get_mapped(window_) && gdkWindow != nullptr && gdk_window_is_viewable(gdkWindow) &&
           (child == nullptr || gtk_widget_get_allocated_width(child) == width);
  });
  if (!shown) throw std::runtime_error("the test window did not appear");
}

TestWindow::~TestWindow() { gtk_widget_destroy(window_); }

std::string TestWindow::Xid() const {
  return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window_)));
}

LoadWatch::LoadWatch(WebKitWebView* view) : view_(view) {
  // Both handlers hold a bare pointer to this object, so it must stay at one address, and the view
  // must live until the destructor has disconnected them.
  changed_ = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                                // WebKit also reports FINISHED for a load that ended in an error,
                                // so a failed load raises both counters.
                                if (event == WEBKIT_LOAD_FINISHED) ++static_cast<LoadWatch*>(self)->finished_;
                              }),
                              this);
  failedHandler_ = g_signal_connect(
      view, "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) -> gboolean {
        ++static_cast<LoadWatch*>(self)->failed_;
        // FALSE leaves the signal unhandled, and WebKit goes on with its own treatment of the
        // error.
        return FALSE;
      }),
      this);
}

LoadWatch::~LoadWatch() {
  g_signal_handler_disconnect(view_, changed_);
  g_signal_handler_disconnect(view_, failedHandler_);
}

// The count runs from construction, not from this call: after two finished loads WaitFinished(2)
// returns at once, and the next load needs 3.
bool LoadWatch::WaitFinished(int count, std::chrono::milliseconds deadline) {
  return PumpUntil([&] { return finished_ >= count; }, deadline);
}

std::optional<std::string> Evaluate(WebKitWebView* view, const std::string& script) {
  using Result = std::optional<std::string>;
  auto pending = std::make_shared<Pending<Result>>();
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Pending<Result>>> held(static_cast<std::shared_ptr<Pending<Result>>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A script that raised gives no value but still sets done below, so the caller gets an
        // empty result at once instead of waiting for the deadline.
        if (value != nullptr) {
          gchar* text = jsc_value_to_string(value);
          (*held)->value = std::string(text != nullptr ? text : "");
          g_free(text);
          g_object_unref(value);
        }
        if (error != nullptr) g_error_free(error);
        (*held)->done = true;
      },
      Hold(pending));
  if (!PumpUntil([&] { return pending->done; })) return std::nullopt;
  return pending->value;
}

bool WaitForScript(WebKitWebView* view, const std::string& script, std::chrono::milliseconds deadline) {
  // Each check starts a new evaluation and pumps the loop inside the condition. An empty result
  // differs from "true", so a script that raises, perhaps because the page is not ready, is simply
  // tried again.
  return PumpUntil([&] { return Evaluate(view, script) == std::optional<std::string>("true"); }, deadline);
}

std::string ToString(const Rgb& colour) {
  // The longest text, "rgb(255,255,255)", takes 17 bytes with its terminator.
  char text[32];
  std::snprintf(text, sizeof text, "rgb(%d,%d,%d)", colour.r, colour.g, colour.b);
  return text;
}

Snapshot Snapshot::FromSurface(cairo_surface_t* surface) {
  cairo_surface_t* image = surface;
  // Only an ARGB32 image has the 32-bit pixel layout read below; other surfaces are painted into
  // such an image first.
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
    // The clip of a fresh context gives the surface's extents, which need not start at 0,0.
    // Painting at -x1,-y1 moves their corner to the image's origin.
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_t* probe = cairo_create(surface);
    cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
    cairo_destroy(probe);
    image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(x2 - x1), static_cast<int>(y2 - y1));
    cairo_t* painter = cairo_create(image);
    cairo_set_source_surface(painter, surface, -x1, -y1);
    cairo_paint(painter);
    cairo_destroy(painter);
  }
  // Cairo requires a flush before the pixel memory is read directly, or pending drawing could be
  // missed.
  cairo_surface_flush(image);
  Snapshot shot;
  shot.width_ = cairo_image_surface_get_width(image);
  shot.height_ = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  shot.pixels_.reserve(static_cast<std::size_t>(shot.width_) * static_cast<std::size_t>(shot.height_));
  for (int y = 0; y < shot.height_; ++y) {
    // Rows are stride bytes apart, which may be more than width times 4, so each row's start is
    // computed in bytes.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < shot.width_; ++x) {
      // Premultiplied native-endian ARGB; the pages tested are opaque.
      const std::uint32_t pixel = row[x];
      // The casts keep the low eight bits after each shift: 0xFF102030 becomes r 0x10, g 0x20, b
      // 0x30, and alpha is dropped.
      shot.pixels_.push_back(Rgb{static_cast<std::uint8_t>(pixel >> 16), static_cast<std::uint8_t>(pixel >> 8),
                                 static_cast<std::uint8_t>(pixel)});
    }
  }
  // The caller keeps ownership of its surface; only the image made here is destroyed.
  if (image != surface) cairo_surface_destroy(image);
  return shot;
}

std::optional<Snapshot> Snapshot::Take(WebKitWebView* view) {
  using Surface = cairo_surface_t*;
  auto pending = std::make_shared<Pending<Surface>>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Pending<Surface>>> held(static_cast<std::shared_ptr<Pending<Surface>>*>(data));
        GError* error = nullptr;
        (*held)->value = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error != nullptr) g_error_free(error);
        (*held)->done = true;
        // Nobody waits any more: the surface is released here.
        if (held->use_count() == 1 && (*held)->value != nullptr) {
          // A count of 1 means Take has returned and dropped its reference. While it still waits
          // the count is 2, and the surface passes to Take, which destroys it after copying the
          // pixels.
          cairo_surface_destroy((*held)->value);
          (*held)->value = nullptr;
        }
      },
      Hold(pending));
  if (!PumpUntil([&] { return pending->done; }) || pending->value == nullptr) return std::nullopt;
  Snapshot shot = FromSurface(pending->value);
  cairo_surface_destroy(pending->value);
  return shot;
}

Rgb Snapshot::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) throw std::out_of_range("pixel outside the snapshot");
  // Pixels lie row by row: in a shot 468 wide, x 5 and y 2 give index 2 * 468 + 5 = 941.
  return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
}

std::optional<Snapshot> Draw(GtkWidget* widget) {
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  if (width <= 0 || height <= 0) return std::nullopt;
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* painter = cairo_create(image);
  // Draws synchronously into the image, so unlike Take this needs no turn of the loop.
  gtk_widget_draw(widget, painter);
  cairo_destroy(painter);
  Snapshot shot = Snapshot::FromSurface(image);
  cairo_surface_destroy(image);
  return shot;
}

std::string SolidPng(int width, int height, Rgb colour) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  // The fill colour is packed as RGBA, so pure red is 0xFF0000FF. The pixbuf has no alpha channel,
  // which leaves the last byte without effect.
  gdk_pixbuf_fill(pixbuf, (static_cast<guint32>(colour.r) << 24) | (static_cast<guint32>(colour.g) << 16) |
                              (static_cast<guint32>(colour.b) << 8) | 0xFF);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string why = error != nullptr ? error->message : "unknown";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("cannot make a PNG: " + why);
  }
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

// Shared with the child watch, which may fire after the ChildProgram is gone; status means
// something only once done is set.
struct ChildProgram::Exit {
  bool done = false;
  int status = -1;
};

ChildProgram::ChildProgram(const std::vector<std::string>& argv, const std::string& outputFile)
    : exit_(std::make_shared<Exit>()) {
  std::vector<gchar*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
  args.push_back(nullptr);
  int output = -1;
  if (!outputFile.empty()) output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  GError* error = nullptr;
  const gboolean started = g_spawn_async_with_fds(
      nullptr, args.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
      nullptr, nullptr, &pid_, -1, output, output, &error);
  // The child has its own copy of the descriptor by now. Without an output file it stays -1 and
  // the child writes to this program's output.
  if (output >= 0) ::close(output);
  if (!started) {
    std::fprintf(stderr, "cannot run %s: %s\n", argv.front().c_str(), error->message);
    g_error_free(error);
    // Zero is the mark of a failed start that Started(), Wait() and the destructor test.
    pid_ = 0;
    return;
  }
  g_child_watch_add(
      pid_,
      +[](GPid child, gint status, gpointer data) {
        std::unique_ptr<std::shared_ptr<Exit>> held(static_cast<std::shared_ptr<Exit>*>(data));
        (*held)->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        (*held)->done = true;
        g_spawn_close_pid(child);
      },
      new std::shared_ptr<Exit>(exit_));
}

ChildProgram::~ChildProgram() {
  // Once done is set the child has been reaped and its pid may belong to another process, so no
  // signal is sent then.
  if (pid_ > 0 && !exit_->done) {
    ::kill(pid_, SIGKILL);
    // Runs the loop so that the watch can reap the killed child.
    Wait(std::chrono::seconds(5));
  }
}

std::optional<int> ChildProgram::Wait(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return std::nullopt;
  if (!PumpUntil([&] { return exit_->done; }, deadline)) return std::nullopt;
  return exit_->status;
}

int RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
  ChildProgram program(argv);
  if (!program.Started()) return -1;
  // On a missed deadline the result is -1, and the destructor then kills the program on the way
  // out.
  return program.Wait(deadline).value_or(-1);
}

void RequestClose(unsigned long xid) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // With format 32 Xlib takes the data as longs, even where a long has 64 bits.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, xid, False, NoEventMask, &event);
  // Sending only queues the event; the flush passes it to the server without waiting for a later X
  // call.
  XFlush(display);
}

bool Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The loop keeps running meanwhile, so the window under test can react to the input while
  // xdotool is still at work.
  return RunProgram(argv) == 0;
}

bool Focus(const TestWindow& window) { return Xdotool({"windowfocus", "--sync", window.Xid()}); }

}  // namespace vercano::gtktest
