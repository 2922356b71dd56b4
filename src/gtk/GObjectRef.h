// Owning references to GLib objects and memory.
#pragma once

#include <glib-object.h>

#include <memory>

namespace vercano::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
// One strong reference to a GObject (of any GObject type T).
template <typename T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
// A string GLib allocated.
using GCharsRef = std::unique_ptr<gchar, GFree>;

struct GSourceUnref {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
// An attached source, detached and released with its owner.
using GSourceRef = std::unique_ptr<GSource, GSourceUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorRef = std::unique_ptr<GError, GErrorFree>;

}  // namespace vercano::gtk
