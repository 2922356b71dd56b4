/*
 * Keeps a browser control informed whether its view can be seen. Signals for mapping, hierarchy
 * changes and window state all lead to Update, which works out the answer afresh and passes it to
 * SetShown. The window is held by a weak reference and followed again whenever the view's
 * hierarchy changes.
 */
#include "ViewVisibility.h"

namespace vercano::gtk {
ViewVisibility::ViewVisibility(GtkWidget* view, platform::TWebBrowser& browser)
    : view_(view), browser_(browser) {
  g_weak_ref_init(&window_, nullptr);
  const auto update = +[](GtkWidget*, gpointer self) { static_cast<ViewVisibility*>(self)->Update(); };
  mapHandler_ = g_signal_connect(view_, "map", G_CALLBACK(update), this);
  unmapHandler_ = g_signal_connect(view_, "unmap", G_CALLBACK(update), this);
  hierarchyHandler_ = g_signal_connect(
      view_, "hierarchy-changed", G_CALLBACK(+[](GtkWidget*, GtkWidget*, gpointer self) {
        auto* watch = static_cast<ViewVisibility*>(self);
        watch->FollowWindow();
        watch->Update();
      }),
      this);
  // The view may already be mapped inside a window, in which case no signal would report it.
  FollowWindow();
  Update();
}

ViewVisibility::~ViewVisibility() {
  LeaveWindow();
  // A view destroyed with its window has lost its handlers already.
  for (const gulong handler : {mapHandler_, unmapHandler_, hierarchyHandler_}) {
    if (g_signal_handler_is_connected(view_, handler)) g_signal_handler_disconnect(view_, handler);
  }
  g_weak_ref_clear(&window_);
}

bool ViewVisibility::Visible(GtkWidget* widget) {
  if (!gtk_widget_get_mapped(widget)) return false;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GdkWindow* window = gtk_widget_is_toplevel(top) ? gtk_widget_get_window(top) : nullptr;
  if (window == nullptr) return false;
  const GdkWindowState state = gdk_window_get_state(window);
  return (state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) == 0;
}

void ViewVisibility::Update() { browser_.SetShown(Visible(view_)); }

void ViewVisibility::FollowWindow() {
  GtkWidget* top = gtk_widget_get_toplevel(view_);
  // For a view outside a window GTK returns its topmost ancestor, which has no window state to
  // follow.
  if (!GTK_IS_WINDOW(top)) top = nullptr;
  GObject* followed = static_cast<GObject*>(g_weak_ref_get(&window_));
  if (followed != nullptr) g_object_unref(followed);  // only compared below
  // Staying in the same window keeps the existing handler; connecting again would add a second
  // one.
  if (followed == G_OBJECT(top)) return;
  LeaveWindow();
  if (top == nullptr) return;
  g_weak_ref_set(&window_, top);
  stateHandler_ = g_signal_connect(top, "window-state-event",
                                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState*, gpointer self) -> gboolean {
                                     static_cast<ViewVisibility*>(self)->Update();
                                     // FALSE lets the window's other handlers see the event.
                                     return FALSE;
                                   }),
                                   this);
}

void ViewVisibility::LeaveWindow() {
  // Yields a strong reference, or null once the window is gone, when only the fields need
  // resetting.
  if (auto* window = static_cast<GObject*>(g_weak_ref_get(&window_))) {
    if (stateHandler_ != 0 && g_signal_handler_is_connected(window, stateHandler_))
      g_signal_handler_disconnect(window, stateHandler_);
    g_object_unref(window);
  }
  stateHandler_ = 0;
  g_weak_ref_set(&window_, nullptr);
}

}  // namespace vercano::gtk
