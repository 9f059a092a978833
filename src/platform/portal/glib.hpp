#pragma once
// Owning handles for the GLib values the portal client uses. Any thread.
#include <gio/gio.h>
#include <memory>
#include <string>

namespace platform::portal {

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct MainContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;

struct SourceDestroy {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

// Takes a value that may still be floating and owns a full reference to it.
inline VariantPtr own(GVariant* value) {
  return VariantPtr(value ? g_variant_ref_sink(value) : nullptr);
}

inline std::string error_text(const GError* error) {
  return error ? error->message : "unknown error";
}

} // namespace platform::portal
