#include "platform/desktop/library_messages.hpp"

#include <glib.h>
#include <mutex>

namespace platform::desktop {
namespace {

struct KnownMessage {
  std::string_view domain;
  std::string_view message;
};

constexpr KnownMessage harmless_messages[] = {
    // When an XEmbed tray host embeds GtkStatusIcon's window, GTK's bookkeeping of pending
    // configure requests goes wrong and it thaws drawing it never froze; the icon is drawn.
    {"Gdk", "gdk_window_thaw_toplevel_updates: assertion "
            "'window->update_and_descendants_freeze_count > 0' failed"},
};

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr)
    return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count,
                           gpointer data) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN")
      domain = field_text(fields[i]);
    else if (key == "MESSAGE")
      message = field_text(fields[i]);
  }
  if (is_harmless_library_message(domain, message))
    return G_LOG_WRITER_HANDLED;
  return g_log_writer_default(level, fields, count, data);
}

} // namespace

bool is_harmless_library_message(std::string_view domain, std::string_view message) {
  for (const auto& known : harmless_messages)
    if (domain == known.domain && message == known.message)
      return true;
  return false;
}

void drop_harmless_library_messages() {
  // GLib takes one writer for the life of the process.
  static std::once_flag installed;
  std::call_once(installed, [] { g_log_set_writer_func(write_log, nullptr, nullptr); });
}

} // namespace platform::desktop
