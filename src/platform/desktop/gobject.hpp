#pragma once
// Owning references to GObjects and other reference-counted GLib/WebKit handles. Main thread.
#include <glib-object.h>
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

} // namespace platform::desktop
