// Owners for GLib's C handles, the one home of them for both programs:
// GErrors, key files, URIs, GVariants, hash tables, sources and g_free'd
// memory. They need nothing beyond glib-2.0, so they sit in the lowest layer
// that reads GLib; owners of GObjects live with the shell
// (client/shell/gobject_ptr.h). Other handles name their release function
// directly with CHandle (base/c_handle.h), which these are made of.
#pragma once

#include <glib.h>

#include <utility>

#include "base/c_handle.h"

namespace corvex {

using GErrorPtr = CHandle<GError, g_error_free>;
using GCharPtr = CHandle<gchar, g_free>;
using GStrvPtr = CHandle<gchar*, g_strfreev>;
using GKeyFilePtr = CHandle<GKeyFile, g_key_file_unref>;
using GUriPtr = CHandle<GUri, g_uri_unref>;
using GBytesPtr = CHandle<GBytes, g_bytes_unref>;
using GVariantPtr = CHandle<GVariant, g_variant_unref>;
using GHashTablePtr = CHandle<GHashTable, g_hash_table_unref>;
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

// Collects a GError that a GLib call reports through a GError**.
class GErrorSlot {
 public:
  GError** out() { return &raw_; }
  GErrorPtr take() { return GErrorPtr(std::exchange(raw_, nullptr)); }
  ~GErrorSlot() { (void)take(); }

 private:
  GError* raw_ = nullptr;
};

}  // namespace corvex
