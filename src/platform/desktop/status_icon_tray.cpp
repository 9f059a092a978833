// The XEmbed system tray through GtkStatusIcon, which GTK marks deprecated in favour of
// desktop-specific protocols; it is still what XEmbed tray hosts understand.
#include "platform/desktop/app.hpp"
#include "platform/desktop/gobject.hpp"
#include "platform/desktop/picture.hpp"
#include "platform/desktop/tray.hpp"

#include <gtk/gtk.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace platform::desktop {
namespace {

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

class StatusIconTray final : public Tray {
public:
  StatusIconTray(App& app, const TrayConfig& config, GObjectPtr<GdkPixbuf> picture)
      : app_(app), id_(config.id), menu_on_left_click_(config.menu_on_left_click),
        icon_(adopt(gtk_status_icon_new_from_pixbuf(picture.get()))) {
    gtk_status_icon_set_title(icon_.get(), config.title.c_str());
    // No gtk_status_icon_set_name: it re-creates the icon's window, and doing so before the tray
    // host has answered the first configure request makes GTK print a critical. The window's
    // class is then the program's name.
    gtk_status_icon_set_has_tooltip(icon_.get(), FALSE);
    g_signal_connect(icon_.get(), "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_.get(), "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_.get(), "popup-menu", G_CALLBACK(on_popup_menu), this);
    gtk_status_icon_set_visible(icon_.get(), TRUE);
  }

  ~StatusIconTray() override {
    g_signal_handlers_disconnect_by_data(icon_.get(), this);
    gtk_status_icon_set_visible(icon_.get(), FALSE);
    if (menu_)
      gtk_widget_destroy(GTK_WIDGET(menu_.get()));
  }

  const std::string& id() const override { return id_; }
  App& app() override { return app_; }

  Result<void> set_menu(const std::vector<MenuItem>& items) override {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      g_object_set_data_full(G_OBJECT(widget), "corvane-menu-id", g_strdup(item.id.c_str()),
                             g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_menu_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    if (menu_)
      gtk_widget_destroy(GTK_WIDGET(menu_.get()));
    menu_.reset(GTK_MENU(g_object_ref_sink(menu)));
    return {};
  }

  void on_icon_event(IconHandler handler) override { icon_handler_ = std::move(handler); }

  void set_tooltip(std::optional<std::string_view> text) override {
    if (text) {
      gtk_status_icon_set_tooltip_text(icon_.get(), std::string(*text).c_str());
    } else {
      gtk_status_icon_set_has_tooltip(icon_.get(), FALSE);
    }
  }

private:
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self_ptr) {
    auto& self = *static_cast<StatusIconTray*>(self_ptr);
    const auto button = button_of(event->button);
    if (!button)
      return FALSE;
    TrayEvent tray_event;
    tray_event.id = self.id_;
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
    if (self.icon_handler_)
      self.icon_handler_(self, tray_event);
    if (self.menu_on_left_click_ && *button == MouseButton::Left &&
        event->type == GDK_BUTTON_RELEASE)
      self.popup(event->button, event->time);
    // Let GtkStatusIcon go on, so that a right click still asks for the menu.
    return FALSE;
  }

  static void on_popup_menu(GtkStatusIcon*, guint button, guint activate_time, gpointer self_ptr) {
    static_cast<StatusIconTray*>(self_ptr)->popup(button, activate_time);
  }

  static void on_menu_item(GtkMenuItem* item, gpointer self_ptr) {
    auto& self = *static_cast<StatusIconTray*>(self_ptr);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvane-menu-id"));
    self.app_.dispatch_menu_event(MenuEvent{id});
  }

  void popup(guint button, guint activate_time) {
    if (!menu_)
      return;
    gtk_menu_popup(menu_.get(), nullptr, nullptr, gtk_status_icon_position_menu, icon_.get(),
                   button, activate_time);
  }

  App& app_;
  std::string id_;
  bool menu_on_left_click_;
  GObjectPtr<GtkStatusIcon> icon_;
  GObjectPtr<GtkMenu> menu_;
  IconHandler icon_handler_;
};

} // namespace

Result<std::unique_ptr<Tray>> make_tray(App& app, const TrayConfig& config,
                                        const Picture& picture) {
  auto pixbuf = adopt(new_pixbuf(picture));
  if (!pixbuf)
    return Err{"the tray picture is not " + std::to_string(picture.width) + "x" +
               std::to_string(picture.height) + " RGBA"};
  return std::unique_ptr<Tray>(std::make_unique<StatusIconTray>(app, config, std::move(pixbuf)));
}

} // namespace platform::desktop

#pragma GCC diagnostic pop
