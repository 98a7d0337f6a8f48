// Owners for GLib references held by the framework: GObjects, variants, and
// any other counted type with a release function of its own. The one set of
// deleters; code in a single scope may use g_autoptr/g_autofree instead.
#pragma once

#include <glib-object.h>

#include <memory>

namespace mb::fw {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};

template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Takes an extra reference.
template <class T>
GPtr<T> g_ref(T* object) {
  return GPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct GVariantUnref {
  void operator()(GVariant* variant) const {
    if (variant) g_variant_unref(variant);
  }
};

using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// Owns a variant, sinking a floating reference: a callee that neither sinks
// nor takes it (WebKit's script calls) would otherwise leave it behind.
inline GVariantPtr g_variant_owned(GVariant* variant) {
  return GVariantPtr(variant ? g_variant_ref_sink(variant) : nullptr);
}

// Owns a reference released by `Release` (a boxed or counted type such as a
// GBytes or a script message reply): GOwned<GBytes, g_bytes_unref>.
template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* object) const {
    if (object) Release(object);
  }
};

template <class T, auto Release>
using GOwned = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace mb::fw
