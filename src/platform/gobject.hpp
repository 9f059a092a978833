#pragma once
// Owning references to GObjects and the other GLib handles that are freed or unreferenced
// through a function of their own type. Each handle belongs to the thread that uses its object.
#include <glib-object.h>
#include <memory>
#include <string>

namespace platform {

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

template <auto Free> struct FreeWith {
  template <class T> void operator()(T* handle) const { Free(handle); }
};
template <class T, auto Free> using GHandle = std::unique_ptr<T, FreeWith<Free>>;

using GVariantPtr = GHandle<GVariant, g_variant_unref>;
using GErrorPtr = GHandle<GError, g_error_free>;
using GMainContextPtr = GHandle<GMainContext, g_main_context_unref>;

// A source attached to a context: destroyed there before our reference goes.
struct SourceDestroy {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using GSourcePtr = std::unique_ptr<GSource, SourceDestroy>;

// Takes a value that may still be floating and owns a full reference to it.
inline GVariantPtr own(GVariant* value) {
  return GVariantPtr(value ? g_variant_ref_sink(value) : nullptr);
}

inline std::string error_text(const GError* error) {
  return error ? error->message : "unknown error";
}

} // namespace platform
