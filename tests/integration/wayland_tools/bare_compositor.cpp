// A Wayland display that offers one output and nothing else: none of the protocols through which
// a desktop lets applications capture the screen or drive its input. Run as
//   bare_compositor SOCKET-NAME
// in $XDG_RUNTIME_DIR; it writes "ready" on standard output once clients can connect and runs
// until it is ended.
#include <cstdint>
#include <cstdio>
#include <wayland-server.h>

namespace {

void release(wl_client*, wl_resource* resource) {
  wl_resource_destroy(resource);
}

const struct wl_output_interface output_requests { .release = release, };

void bind_output(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  wl_resource* output =
      wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
  if (!output) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(output, &output_requests, nullptr, nullptr);
  wl_output_send_geometry(output, 0, 0, 600, 340, WL_OUTPUT_SUBPIXEL_UNKNOWN, "Corvane", "Bare",
                          WL_OUTPUT_TRANSFORM_NORMAL);
  wl_output_send_mode(output, WL_OUTPUT_MODE_CURRENT | WL_OUTPUT_MODE_PREFERRED, 1024, 768, 60000);
  if (version >= WL_OUTPUT_SCALE_SINCE_VERSION)
    wl_output_send_scale(output, 1);
  if (version >= WL_OUTPUT_DONE_SINCE_VERSION)
    wl_output_send_done(output);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_compositor SOCKET-NAME\n");
    return 2;
  }
  wl_display* display = wl_display_create();
  if (!display || wl_display_add_socket(display, argv[1]) != 0) {
    std::fprintf(stderr, "bare_compositor: cannot listen on %s\n", argv[1]);
    return 1;
  }
  wl_global_create(display, &wl_output_interface, 3, nullptr, bind_output);
  std::printf("ready\n");
  std::fflush(stdout);
  wl_display_run(display);
  wl_display_destroy(display);
  return 0;
}
