// The XEmbed system tray through GtkStatusIcon, which GTK marks deprecated in favour of
// desktop-specific protocols; it is still what XEmbed tray hosts understand.
#include "platform/desktop/picture.hpp"
#include "platform/desktop/tray_kinds.hpp"
#include "platform/desktop/tray_menu.hpp"
#include "platform/gobject.hpp"

#include <gtk/gtk.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace platform::desktop {
namespace {

// Buttons 1, 2 and 3 map to left, middle and right; any other number gives nullopt, and on_button
// ignores it.
std::optional<MouseButton> button_of(guint number) {
  switch (number) {
  case 1:
    return MouseButton::Left;
  case 2:
    return MouseButton::Middle;
  case 3:
    return MouseButton::Right;
  default:
    return std::nullopt;
  }
}

// Wraps one GtkStatusIcon. The press and release signals feed on_button. GTK's own popup-menu
// signal, and a left release when so configured, open the menu built by set_menu.
class StatusIconTray final : public Tray {
public:
  StatusIconTray(const TrayConfig& config, GObjectPtr<GdkPixbuf> picture, TrayHooks hooks)
      : hooks_(std::move(hooks)), id_(config.id), menu_on_left_click_(config.menu_on_left_click),
        icon_(adopt(gtk_status_icon_new_from_pixbuf(picture.get()))) {
    gtk_status_icon_set_title(icon_.get(), config.title.c_str());
    // No gtk_status_icon_set_name: it re-creates the icon's window, and doing so before the tray
    // host has answered the first configure request makes GTK print a critical. The window's
    // class is then the program's name.
    gtk_status_icon_set_has_tooltip(icon_.get(), FALSE);
    // Both press and release go to the same handler, which tells them apart by event type.
    g_signal_connect(icon_.get(), "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_.get(), "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_.get(), "popup-menu", G_CALLBACK(on_popup_menu), this);
    gtk_status_icon_set_visible(icon_.get(), TRUE);
  }

  // Disconnecting first keeps a signal raised while hiding, or later, from reaching a destroyed
  // object.
  ~StatusIconTray() override {
    g_signal_handlers_disconnect_by_data(icon_.get(), this);
    gtk_status_icon_set_visible(icon_.get(), FALSE);
  }

  const std::string& id() const override { return id_; }

  // The previous pop-up is destroyed when menu_ is replaced. The menu calls hooks_.menu_event in
  // place, and that member lives as long as this tray.
  Result<void> set_menu(const std::vector<MenuItem>& items) override {
    menu_ = new_popup_menu(items, hooks_.menu_event);
    return {};
  }

  void set_tooltip(std::optional<std::string_view> text) override {
    if (text) {
      // The view need not end in a null byte, so it is copied into a string first.
      gtk_status_icon_set_tooltip_text(icon_.get(), std::string(*text).c_str());
    } else {
      gtk_status_icon_set_has_tooltip(icon_.get(), FALSE);
    }
  }

  void flush() override { gdk_display_flush(gdk_display_get_default()); }

private:
  // Press, double press and release are reported with the button and screen coordinates. Any other
  // event type, or an unknown button, passes untouched.
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self_ptr) {
    auto& self = *static_cast<StatusIconTray*>(self_ptr);
    const auto button = button_of(event->button);
    if (!button)
      return FALSE;
    TrayEvent tray_event;
    tray_event.id = self.id_;
    // Root coordinates, that is, relative to the screen rather than the icon.
    tray_event.x = static_cast<int>(event->x_root);
    tray_event.y = static_cast<int>(event->y_root);
    tray_event.button = *button;
    switch (event->type) {
    case GDK_BUTTON_PRESS:
      tray_event.kind = TrayEvent::Kind::Click;
      tray_event.state = ButtonState::Down;
      break;
    case GDK_2BUTTON_PRESS:
      tray_event.kind = TrayEvent::Kind::DoubleClick;
      tray_event.state = ButtonState::Down;
      break;
    case GDK_BUTTON_RELEASE:
      tray_event.kind = TrayEvent::Kind::Click;
      tray_event.state = ButtonState::Up;
      break;
    default:
      return FALSE;
    }
    if (self.hooks_.icon_event)
      self.hooks_.icon_event(tray_event);
    if (self.menu_on_left_click_ && *button == MouseButton::Left &&
        event->type == GDK_BUTTON_RELEASE)
      self.popup(event->button, event->time);
    // Let GtkStatusIcon go on, so that a right click still asks for the menu.
    return FALSE;
  }

  static void on_popup_menu(GtkStatusIcon*, guint button, guint activate_time, gpointer self_ptr) {
    static_cast<StatusIconTray*>(self_ptr)->popup(button, activate_time);
  }

  // Does nothing before the first set_menu. gtk_status_icon_position_menu places the menu next to
  // the icon.
  void popup(guint button, guint activate_time) {
    if (!menu_)
      return;
    gtk_menu_popup(menu_.get(), nullptr, nullptr, gtk_status_icon_position_menu, icon_.get(),
                   button, activate_time);
  }

  TrayHooks hooks_;
  std::string id_;
  bool menu_on_left_click_;
  GObjectPtr<GtkStatusIcon> icon_;
  PopupMenuPtr menu_;
};

} // namespace

// Unlike the StatusNotifierItem kind, this can only fail on the picture; the pixbuf's ownership
// moves into the icon's constructor.
Result<std::unique_ptr<Tray>> make_status_icon_tray(const TrayConfig& config,
                                                    const Picture& picture, TrayHooks hooks) {
  auto pixbuf = adopt(new_pixbuf(picture));
  if (!pixbuf)
    return Err{"the tray picture is not " + std::to_string(picture.width) + "x" +
               std::to_string(picture.height) + " RGBA"};
  return std::unique_ptr<Tray>(
      std::make_unique<StatusIconTray>(config, std::move(pixbuf), std::move(hooks)));
}

} // namespace platform::desktop

#pragma GCC diagnostic pop
