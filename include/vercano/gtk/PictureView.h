// A GTK image that shows a picture, for hosts that draw the banner
// themselves.
#pragma once

#include "vercano/Standard.h"

#include <gtk/gtk.h>

#include "vercano/platform/Graphics.h"

namespace vercano::gtk {

class TPictureView {
 public:
  // An empty image. UI thread, once the desktop backend is installed.
  TPictureView();
  // Takes the image out of its container and releases it.
  ~TPictureView();
  TPictureView(const TPictureView&) = delete;
  TPictureView& operator=(const TPictureView&) = delete;

  // The image widget, to be placed in a container.
  GtkWidget* Widget() const { return image_; }
  // Shows a copy of the picture's pixels as they are now (an empty picture
  // empties the image); call again after the picture changed.
  void Show(const platform::TPicture& picture);

 private:
  GtkWidget* image_;
};

}  // namespace vercano::gtk
