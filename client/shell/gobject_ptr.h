// Owners for GObjects. The owners of GLib's other handles, which these go
// with, are in config/glib_handles.h.
#pragma once

#include <glib-object.h>

#include "base/c_handle.h"
#include "config/glib_handles.h"

namespace corvex {

// Owns one reference.
template <class T>
using GObjectPtr = CHandle<T, g_object_unref>;

// Takes a new reference to `object`.
template <class T>
GObjectPtr<T> ref_object(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

}  // namespace corvex
