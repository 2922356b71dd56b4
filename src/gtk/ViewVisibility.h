// Tells a browser control whether its view can be seen: mapped, and its
// window not minimised.
#pragma once

#include <gtk/gtk.h>

#include "vercano/platform/Browser.h"

namespace vercano::gtk {

// Follows one view for as long as it lives and keeps the control's Shown
// up to date (TWebBrowser::SetShown). UI thread only.
class ViewVisibility {
 public:
  ViewVisibility(GtkWidget* view, platform::TWebBrowser& browser);
  ~ViewVisibility();
  ViewVisibility(const ViewVisibility&) = delete;
  ViewVisibility& operator=(const ViewVisibility&) = delete;

  // Whether widget is mapped and its window is neither minimised nor
  // withdrawn.
  static bool Visible(GtkWidget* widget);

 private:
  void Update();
  // Follows the window the view is placed in now.
  void FollowWindow();
  void LeaveWindow();

  GtkWidget* view_;
  platform::TWebBrowser& browser_;
  gulong mapHandler_ = 0;
  gulong unmapHandler_ = 0;
  gulong hierarchyHandler_ = 0;
  // The window followed, weakly: it may go before the view.
  GWeakRef window_;
  gulong stateHandler_ = 0;
};

}  // namespace vercano::gtk
