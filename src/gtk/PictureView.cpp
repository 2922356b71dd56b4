/*
 * Shows a picture in a GtkImage by copying its pixels, four bytes each, into a new pixbuf. A
 * picture that is empty or has too few bytes, or a failed allocation, clears the image.
 */
#include "vercano/gtk/PictureView.h"

#include <algorithm>
#include <cstring>

#include "GObjectRef.h"

namespace vercano::gtk {

TPictureView::TPictureView() : image_(GTK_WIDGET(g_object_ref_sink(gtk_image_new()))) {}

TPictureView::~TPictureView() {
  // Destroying takes the widget out of its container; the reference sunk in the constructor keeps
  // image_ valid until the unref.
  gtk_widget_destroy(image_);
  g_object_unref(image_);
}

void TPictureView::Show(const platform::TPicture& picture) {
  // Widening before multiplying avoids int overflow; 100 by 50 pixels need 20000 bytes.
  const std::size_t needed = static_cast<std::size_t>(picture.Width()) * static_cast<std::size_t>(picture.Height()) * 4;
  if (picture.Empty() || picture.Pixels().size() < needed) {
    gtk_image_clear(GTK_IMAGE(image_));
    return;
  }
  const int width = picture.Width();
  const int height = picture.Height();
  GObjectRef<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height));
  if (!pixbuf) {
    gtk_image_clear(GTK_IMAGE(image_));
    return;
  }
  // The picture's rows are packed; the pixbuf's may be padded.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  guchar* target = gdk_pixbuf_get_pixels(pixbuf.get());
  const std::uint8_t* source = picture.Pixels().data();
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y)
    std::memcpy(target + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                source + static_cast<std::size_t>(y) * row, row);
  gtk_image_set_from_pixbuf(GTK_IMAGE(image_), pixbuf.get());
}

}  // namespace vercano::gtk
