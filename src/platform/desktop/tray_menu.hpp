#pragma once
// The tray menu as a GTK pop-up menu, for tray kinds that draw the menu themselves. Main thread.
#include "platform/desktop/tray.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <vector>

namespace platform::desktop {

struct PopupMenuDestroy {
  void operator()(GtkMenu* menu) const {
    gtk_widget_destroy(GTK_WIDGET(menu));
    g_object_unref(menu);
  }
};
using PopupMenuPtr = std::unique_ptr<GtkMenu, PopupMenuDestroy>;

// A menu of `items`; choosing one calls `chosen`, which must outlive the menu.
PopupMenuPtr new_popup_menu(const std::vector<MenuItem>& items,
                            const std::function<void(const MenuEvent&)>& chosen);

} // namespace platform::desktop
