// The picture control: a host's TPicture shown by a GTK image, pixel for
// pixel, replaced when shown again, emptied by an empty picture, and
// taken out of its container when it goes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/GtkTest.h"
#include "support/Desktop.h"
#include "support/TempDir.h"
#include "vercano/gtk/PictureView.h"
#include "vercano/platform/Graphics.h"

namespace vercano::gtktest {
namespace {

using vercano::gtk::TPictureView;

struct Rgba {
  std::uint8_t r, g, b, a;
};

// A width by height PNG whose four quarters have the given colours
// (top left, top right, bottom left, bottom right).
std::string QuarterPng(int width, int height, const Rgba (&quarters)[4]) {
  // With an alpha channel and 8 bits a sample each pixel takes four bytes, which the x * 4 step
  // below relies on.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  // Rows may be padded, so a row starts at y * stride, which can be more than y * width * 4.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Row half gives 0 or 2, column half 0 or 1: in a 40 by 20 image, pixel (35, 5) gets 0 + 1,
      // the top right colour.
      const Rgba& colour = quarters[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
      guchar* pixel = pixels + y * stride + x * 4;
      pixel[0] = colour.r;
      pixel[1] = colour.g;
      pixel[2] = colour.b;
      pixel[3] = colour.a;
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  // PNG data holds zero bytes, so the length is passed along instead of being found from a
  // terminator.
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

// The last quarter is half transparent, so the byte comparison covers alpha too. The screen check
// leaves that quarter out, since its drawn colour depends on what lies behind it.
constexpr Rgba kQuarters[4] = {{220, 20, 30, 255}, {20, 200, 40, 255}, {30, 40, 210, 255}, {250, 250, 250, 128}};

TEST(PictureViewTest, ShowsThePicturesPixelsExactly) {
  vercano::testsupport::TempDir dir;
  p::TPicture picture;
  picture.LoadFromFile(dir.Write("quarters.png", QuarterPng(40, 20, kQuarters)).string());
  TPictureView view;
  view.Show(picture);

  // The image keeps ownership of this pixbuf, so it is not unreferenced here.
  GdkPixbuf* shown = gtk_image_get_pixbuf(GTK_IMAGE(view.Widget()));
  ASSERT_NE(shown, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(shown), 40);
  ASSERT_EQ(gdk_pixbuf_get_height(shown), 20);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(shown));
  const int stride = gdk_pixbuf_get_rowstride(shown);
  const guchar* pixels = gdk_pixbuf_read_pixels(shown);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 40; ++x) {
      for (int channel = 0; channel < 4; ++channel) {
        // The picture's rows are packed without padding, unlike the pixbuf's: channel 2 of pixel
        // (5, 15) is at (15 * 40 + 5) * 4 + 2 = 2422.
        ASSERT_EQ(pixels[y * stride + x * 4 + channel], picture.Pixels()[static_cast<std::size_t>((y * 40 + x) * 4 + channel)])
            << "pixel " << x << "," << y << " channel " << channel;
      }
    }
  }

  // And drawn on the screen where the picture has them.
  const TestWindow window(view.Widget(), 40, 20);
  const auto drawn = Draw(view.Widget());
  ASSERT_TRUE(drawn.has_value());
  // The sampled points lie well away from the quarter borders at x = 20 and y = 10.
  EXPECT_EQ(drawn->At(5, 5), (Rgb{220, 20, 30}));
  EXPECT_EQ(drawn->At(35, 5), (Rgb{20, 200, 40}));
  EXPECT_EQ(drawn->At(5, 15), (Rgb{30, 40, 210}));
}

TEST(PictureViewTest, ShowingAgainReplacesAndAnEmptyPictureEmpties) {
  vercano::testsupport::TempDir dir;
  p::TPicture first;
  first.LoadFromFile(dir.Write("first.png", QuarterPng(40, 20, kQuarters)).string());
  p::TPicture second;
  const Rgba green[4] = {{0, 255, 0, 255}, {0, 255, 0, 255}, {0, 255, 0, 255}, {0, 255, 0, 255}};
  second.LoadFromFile(dir.Write("second.png", QuarterPng(10, 12, green)).string());

  TPictureView view;
  view.Show(first);
  view.Show(second);
  GdkPixbuf* shown = gtk_image_get_pixbuf(GTK_IMAGE(view.Widget()));
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(shown), 10);
  EXPECT_EQ(gdk_pixbuf_get_height(shown), 12);
  // Byte 1 is the green of the top left pixel: 255 here, 20 in the first picture.
  EXPECT_EQ(gdk_pixbuf_read_pixels(shown)[1], 255);

  view.Show(p::TPicture());
  EXPECT_EQ(gtk_image_get_storage_type(GTK_IMAGE(view.Widget())), GTK_IMAGE_EMPTY);
}

TEST(PictureViewTest, AViewThatGoesLeavesItsContainer) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Sinking the floating reference makes the test the owner of the box, which has no parent to
  // hold it.
  g_object_ref_sink(box);
  {
    // The inner scope ends the view while the box is still alive.
    TPictureView view;
    gtk_box_pack_start(GTK_BOX(box), view.Widget(), FALSE, FALSE, 0);
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    EXPECT_EQ(g_list_length(children), 1u);
    g_list_free(children);
  }
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  EXPECT_EQ(g_list_length(children), 0u);
  g_list_free(children);
  gtk_widget_destroy(box);
  g_object_unref(box);
}

}  // namespace
}  // namespace vercano::gtktest
