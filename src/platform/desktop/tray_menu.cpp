/*
 * Builds a GTK pop-up menu from a MenuItem list. Each widget carries a copy of its item's id, and
 * every activation goes to one shared callback, which receives that id.
 */
#include "platform/desktop/tray_menu.hpp"

namespace platform::desktop {
namespace {

constexpr const char* id_key = "corvane-menu-id";

// The pointer is the caller's std::function itself, not a copy, so it has to outlive the menu; an
// empty function drops the choice.
void on_activate(GtkMenuItem* item, gpointer chosen_ptr) {
  const auto& chosen = *static_cast<const std::function<void(const MenuEvent&)>*>(chosen_ptr);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), id_key));
  if (chosen)
    chosen(MenuEvent{id});
}

} // namespace

PopupMenuPtr new_popup_menu(const std::vector<MenuItem>& items,
                            const std::function<void(const MenuEvent&)>& chosen) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    g_object_set_data_full(G_OBJECT(widget), id_key, g_strdup(item.id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(on_activate),
                     const_cast<std::function<void(const MenuEvent&)>*>(&chosen));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  // Sinking the floating reference gives PopupMenuPtr one reference of its own, which its deleter
  // drops after destroying the widget.
  return PopupMenuPtr(GTK_MENU(g_object_ref_sink(menu)));
}

} // namespace platform::desktop
