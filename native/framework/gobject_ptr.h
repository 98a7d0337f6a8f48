// Owners for GObject references held by the framework.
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

}  // namespace mb::fw
