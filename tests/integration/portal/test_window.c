/* A native Wayland GTK window for the desktop portal tests: fullscreen, filled with a known
 * pattern, and reporting on standard output, one line each, what reaches it:
 *   drawn                  shown at its full size
 *   motion X Y             pointer position in window coordinates (whole pixels), on motion
 *                          and on entering
 *   press B / release B    button number (1 left, 2 middle, 3 right)
 *   key U                  the Unicode code point of a typed key, in hex (Return is a)
 */
#include <gtk/gtk.h>
#include <stdio.h>

static gboolean drawn;

static guint8 pattern_red(int x, int y) {
  return (guint8)(x * 3 + y);
}
static guint8 pattern_green(int x, int y) {
  return (guint8)(y * 5 + x / 7);
}
static guint8 pattern_blue(int x, int y) {
  return (guint8)(x ^ y);
}

static void report(const char* line) {
  printf("%s\n", line);
  fflush(stdout);
}

static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  (void)data;
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  unsigned char* pixels = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) {
    guint32* row = (guint32*)(pixels + (gsize)y * stride);
    for (int x = 0; x < width; ++x)
      row[x] = ((guint32)pattern_red(x, y) << 16) | ((guint32)pattern_green(x, y) << 8) |
               pattern_blue(x, y);
  }
  cairo_surface_mark_dirty(surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_paint(cr);
  cairo_surface_destroy(surface);
  /* Reported once the full size has been drawn, not the first provisional allocation. */
  if (width >= 100 && !drawn) {
    drawn = TRUE;
    report("drawn");
  }
  return TRUE;
}

static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  (void)widget, (void)data;
  printf("motion %d %d\n", (int)event->x, (int)event->y);
  fflush(stdout);
  return TRUE;
}

static gboolean on_enter(GtkWidget* widget, GdkEventCrossing* event, gpointer data) {
  (void)widget, (void)data;
  printf("motion %d %d\n", (int)event->x, (int)event->y);
  fflush(stdout);
  return FALSE;
}

static gboolean on_button(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  (void)widget, (void)data;
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE) {
    printf("%s %u\n", event->type == GDK_BUTTON_PRESS ? "press" : "release", event->button);
    fflush(stdout);
  }
  return TRUE;
}

static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  (void)widget, (void)data;
  guint32 code = gdk_keyval_to_unicode(event->keyval);
  if (event->keyval == GDK_KEY_Return)
    code = '\n';
  if (code != 0) {
    printf("key %x\n", code);
    fflush(stdout);
  }
  return TRUE;
}

int main(int argc, char** argv) {
  gdk_set_allowed_backends("wayland");
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "portal test window");
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_widget_add_events(window, GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK |
                                    GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                    GDK_KEY_PRESS_MASK);
  g_signal_connect(window, "draw", G_CALLBACK(on_draw), NULL);
  g_signal_connect(window, "motion-notify-event", G_CALLBACK(on_motion), NULL);
  g_signal_connect(window, "enter-notify-event", G_CALLBACK(on_enter), NULL);
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_button), NULL);
  g_signal_connect(window, "button-release-event", G_CALLBACK(on_button), NULL);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_window_fullscreen(GTK_WINDOW(window));
  gtk_widget_show(window);
  gtk_main();
  return 0;
}
