/* wl-click X Y WIDTH HEIGHT [BUTTON]: a click of a virtual pointer (wlr virtual pointer protocol)
 * at X,Y of a WIDTHxHEIGHT layout, as a user's mouse would make it. BUTTON is a Linux button code
 * (272 left, the default; 273 right; 274 middle). For compositors that have no input devices of
 * their own, such as headless sway in tests.
 *
 * wl-click --keep-pointer: gives the seat a pointer until the process is ended. Clients bind their
 * pointer when the seat first offers one; a pointer that only comes with the click itself may
 * reach a client before it has bound one, and the click is lost. */
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

static struct wl_seat* seat;
static struct zwlr_virtual_pointer_manager_v1* manager;

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* interface, uint32_t version) {
  (void)data;
  (void)version;
  if (strcmp(interface, wl_seat_interface.name) == 0 && !seat)
    seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
  else if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
    manager = wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static uint32_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

static struct wl_display* connect_with_manager(void) {
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "wl-click: no Wayland display\n");
    exit(1);
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (!manager) {
    fprintf(stderr, "wl-click: the compositor offers no virtual pointer\n");
    exit(1);
  }
  return display;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--keep-pointer") == 0) {
    struct wl_display* display = connect_with_manager();
    zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
    wl_display_roundtrip(display);
    /* Ready: the seat has its pointer. */
    printf("ready\n");
    fflush(stdout);
    while (wl_display_dispatch(display) != -1)
      ;
    return 0;
  }
  if (argc < 5) {
    fprintf(stderr, "usage: wl-click X Y WIDTH HEIGHT [BUTTON] | wl-click --keep-pointer\n");
    return 2;
  }
  const uint32_t x = (uint32_t)atoi(argv[1]), y = (uint32_t)atoi(argv[2]);
  const uint32_t width = (uint32_t)atoi(argv[3]), height = (uint32_t)atoi(argv[4]);
  const uint32_t button = argc > 5 ? (uint32_t)atoi(argv[5]) : BTN_LEFT;
  struct wl_display* display = connect_with_manager();
  struct zwlr_virtual_pointer_v1* pointer =
      zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
  /* The compositor drops events of a device it has not finished setting up. */
  wl_display_roundtrip(display);
  zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), x, y, width, height);
  zwlr_virtual_pointer_v1_frame(pointer);
  wl_display_roundtrip(display);
  zwlr_virtual_pointer_v1_button(pointer, now_ms(), button, WL_POINTER_BUTTON_STATE_PRESSED);
  zwlr_virtual_pointer_v1_frame(pointer);
  wl_display_roundtrip(display);
  zwlr_virtual_pointer_v1_button(pointer, now_ms(), button, WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(pointer);
  wl_display_roundtrip(display);
  zwlr_virtual_pointer_v1_destroy(pointer);
  zwlr_virtual_pointer_manager_v1_destroy(manager);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
