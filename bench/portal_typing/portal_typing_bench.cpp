// Typing through the desktop portal: characters per second against the tests' stand-in of the
// portal on a private session bus (two calls per character, press and release), which shows the
// client's own cost and the bus's, not a desktop's. Usage: portal_typing_bench [characters]
#include "platform/portal/remote_desktop.hpp"
#include "support/portal_standin.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const std::size_t characters = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  // No compositor's keymap to check the text against: the stand-in takes every key.
  unsetenv("WAYLAND_DISPLAY");
  portal_test::PrivateSessionBus bus;
  portal_test::PortalStandin portal(portal_test::PortalStandin::Script{});
  platform::portal::RemoteDesktopPortal remote(platform::portal::RemoteDesktopSettings{});
  if (auto opened = remote.open(); !opened) {
    std::fprintf(stderr, "no session: %s\n", opened.error().c_str());
    return 1;
  }
  std::string text;
  for (std::size_t i = 0; i < characters; ++i)
    text += static_cast<char>('a' + i % 26);

  const auto start = std::chrono::steady_clock::now();
  auto typed = remote.type_text(text);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!typed) {
    std::fprintf(stderr, "typing failed: %s\n", typed.error().c_str());
    return 1;
  }
  std::printf("portal typing (stand-in): %zu characters in %.2f s, %.0f characters/s\n", characters,
              seconds, characters / seconds);
  return 0;
}
