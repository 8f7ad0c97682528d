// Owners for GLib's C handles: GObjects, GErrors, GVariants, sources and
// g_free'd memory. Other handles name their release function directly with
// CHandle (base/c_handle.h), which these are made of.
#pragma once

#include <glib-object.h>

#include "base/c_handle.h"

namespace corvex {

// Owns one reference.
template <class T>
using GObjectPtr = CHandle<T, g_object_unref>;

// Takes a new reference to `object`.
template <class T>
GObjectPtr<T> ref_object(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

using GErrorPtr = CHandle<GError, g_error_free>;
using GCharPtr = CHandle<gchar, g_free>;
using GBytesPtr = CHandle<GBytes, g_bytes_unref>;
using GVariantPtr = CHandle<GVariant, g_variant_unref>;
// Owns one reference; the source stays attached to its context until it
// ends or is destroyed.
using GSourcePtr = CHandle<GSource, g_source_unref>;

inline void destroy_source(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}
// Owns an attached source and detaches it when dropped, so that its callback
// never runs after its owner is gone.
using AttachedSourcePtr = CHandle<GSource, destroy_source>;

}  // namespace corvex
