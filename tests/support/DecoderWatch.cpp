/*
 * Counts decoder calls by thread and tracks the largest pixel buffer requested. Each wrapper at
 * the end records its call in the shared atomics, then forwards it through a pointer that Next
 * looked up once. Tests reset the counters, run the code and read them back.
 */
#include "support/DecoderWatch.h"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "vercano/platform/Forms.h"

namespace vercano::testsupport {
namespace {

std::atomic<int> onUiThread{0};
std::atomic<int> elsewhere{0};
std::atomic<std::int64_t> largestBuffer{0};

void CountDecoding() {
  (vercano::platform::Application->IsUIThread() ? onUiThread : elsewhere).fetch_add(1);
}

void CountBuffer(std::int64_t pixels) {
  std::int64_t seen = largestBuffer.load();
  // A failed exchange reloads seen, so the loop ends once another thread has stored something at
  // least as large: offering 400 against a fresh 900 changes nothing.
  while (pixels > seen && !largestBuffer.compare_exchange_weak(seen, pixels)) {
  }
}

// The library's own definition of the function this one stands in for.
template <typename Function>
Function Next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) std::abort();
  Function function;
  static_assert(sizeof function == sizeof symbol);
  // The bytes are copied because C++ does not guarantee a cast from an object pointer to a
  // function pointer.
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

}  // namespace

DecoderCalls DecoderCallsSoFar() {
  return {onUiThread.load(), elsewhere.load(), largestBuffer.load()};
}

void ResetDecoderCalls() {
  onUiThread = 0;
  elsewhere = 0;
  largestBuffer = 0;
}

}  // namespace vercano::testsupport

namespace ts = vercano::testsupport;

extern "C" {

GdkPixbuf* gdk_pixbuf_new_from_file(const char* filename, GError** error) {
  // __func__ is the symbol looked up, so the wrapper's name must match the library's exactly.
  static const auto next = ts::Next<GdkPixbuf* (*)(const char*, GError**)>(__func__);
  ts::CountDecoding();
  return next(filename, error);
}

GdkPixbufFormat* gdk_pixbuf_get_file_info(const gchar* filename, gint* width, gint* height) {
  static const auto next = ts::Next<GdkPixbufFormat* (*)(const gchar*, gint*, gint*)>(__func__);
  ts::CountDecoding();
  return next(filename, width, height);
}

gboolean gdk_pixbuf_loader_write(GdkPixbufLoader* loader, const guchar* buf, gsize count,
                                 GError** error) {
  static const auto next =
      ts::Next<gboolean (*)(GdkPixbufLoader*, const guchar*, gsize, GError**)>(__func__);
  ts::CountDecoding();
  return next(loader, buf, count, error);
}

GdkPixbuf* gdk_pixbuf_new(GdkColorspace colorspace, gboolean hasAlpha, int bitsPerSample,
                          int width, int height) {
  static const auto next =
      ts::Next<GdkPixbuf* (*)(GdkColorspace, gboolean, int, int, int)>(__func__);
  // Recorded before the call, so a refused request counts too. Widening first keeps 50000 x 50000
  // from overflowing int.
  ts::CountBuffer(static_cast<std::int64_t>(width) * height);
  return next(colorspace, hasAlpha, bitsPerSample, width, height);
}

}  // extern "C"
