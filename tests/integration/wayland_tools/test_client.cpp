// A GTK client for the desktop tool tests, native on Wayland or, given the argument "x11", an X11
// client of Xwayland. It fills its output with the test pattern, fullscreen, and reports on
// standard output, one line each:
//   ready WIDTH HEIGHT        once the pattern fills the output at that size, again after the
//                             output changes size (turned a quarter, say)
//   motion X Y                pointer motion or entry, in window coordinates
//   press BUTTON X Y          a button pressed (GDK's numbers: 1 left, 2 middle, 3 right)
//   release BUTTON X Y
//   key HEX                   a key press: the UTF-8 bytes of its character in hex
#include "pattern.hpp"

#include <cstdint>
#include <cstdio>
#include <gtk/gtk.h>

namespace {

int reported_width = 0;
int reported_height = 0;

gboolean report_ready(gpointer widget) {
  // The compositor has the frame once it has answered everything sent before.
  gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(widget)));
  std::printf("ready %d %d\n", gtk_widget_get_allocated_width(GTK_WIDGET(widget)),
              gtk_widget_get_allocated_height(GTK_WIDGET(widget)));
  return G_SOURCE_REMOVE;
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const auto c = wayland_test::pattern_at(x, y);
      auto* pixel = reinterpret_cast<std::uint32_t*>(data + y * stride) + x;
      *pixel = 0xff000000u | std::uint32_t{c[0]} << 16 | std::uint32_t{c[1]} << 8 | c[2];
    }
  cairo_surface_mark_dirty(surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_paint(cr);
  cairo_surface_destroy(surface);

  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget),
                                                          gtk_widget_get_window(widget));
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  if (width == area.width && height == area.height &&
      (width != reported_width || height != reported_height)) {
    reported_width = width;
    reported_height = height;
    g_idle_add(report_ready, widget);
  }
  return TRUE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer) {
  std::printf("motion %g %g\n", event->x, event->y);
  return TRUE;
}

// Entering the window is where the first move after it appeared lands.
gboolean on_enter(GtkWidget*, GdkEventCrossing* event, gpointer) {
  std::printf("motion %g %g\n", event->x, event->y);
  return TRUE;
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer) {
  // GTK adds its own double-click events after the second press; only real ones count.
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE)
    std::printf("%s %u %g %g\n", event->type == GDK_BUTTON_PRESS ? "press" : "release",
                event->button, event->x, event->y);
  return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const gunichar c = gdk_keyval_to_unicode(event->keyval);
  char bytes[8] = {};
  const int length = c ? g_unichar_to_utf8(c, bytes) : 0;
  std::printf("key ");
  for (int i = 0; i < length; ++i)
    std::printf("%02x", static_cast<unsigned char>(bytes[i]));
  std::printf("%s\n", length ? "" : "-");
  return TRUE;
}

} // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  gdk_set_allowed_backends(argc > 1 ? argv[1] : "wayland");
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_add_events(area, GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK |
                                  GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(area, "draw", G_CALLBACK(on_draw), nullptr);
  g_signal_connect(area, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(area, "enter-notify-event", G_CALLBACK(on_enter), nullptr);
  g_signal_connect(area, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(area, "button-release-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_window_fullscreen(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
