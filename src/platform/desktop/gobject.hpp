#pragma once
// Owning references to GObjects and other reference-counted GLib/WebKit handles. Main thread.
#include <glib-object.h>
#include <gtk/gtk.h>
#include <memory>

namespace platform::desktop {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a new (full) reference.
template <class T> GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

// Adds a reference of our own, for objects whose first reference belongs to someone else.
template <class T> GObjectPtr<T> retain(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

// A top-level widget: GTK holds its first reference in the list of toplevels until it is
// destroyed, so the owner destroys it rather than dropping a reference.
struct WidgetDestroy {
  void operator()(GtkWidget* widget) const { gtk_widget_destroy(widget); }
};
using ToplevelPtr = std::unique_ptr<GtkWidget, WidgetDestroy>;

// Handles that GLib frees or unreferences through a function of their own type.
template <auto Free> struct FreeWith {
  template <class T> void operator()(T* handle) const { Free(handle); }
};
template <class T, auto Free> using GHandle = std::unique_ptr<T, FreeWith<Free>>;

using GVariantPtr = GHandle<GVariant, g_variant_unref>;
using GErrorPtr = GHandle<GError, g_error_free>;

} // namespace platform::desktop
