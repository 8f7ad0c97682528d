// Owners of the GLib values the configuration reader takes, so that nothing
// is freed by hand on an error path.
#pragma once

#include <glib.h>

#include <utility>

#include "base/c_handle.h"

namespace corvex::config {

using KeyFilePtr = CHandle<GKeyFile, g_key_file_unref>;
using ErrorPtr = CHandle<GError, g_error_free>;
using StringPtr = CHandle<gchar, g_free>;
using StringVectorPtr = CHandle<gchar*, g_strfreev>;
using UriPtr = CHandle<GUri, g_uri_unref>;

// Collects a GError that a GLib call reports through a GError**.
class ErrorSlot {
 public:
  GError** out() { return &raw_; }
  ErrorPtr take() { return ErrorPtr(std::exchange(raw_, nullptr)); }
  ~ErrorSlot() { (void)take(); }

 private:
  GError* raw_ = nullptr;
};

}  // namespace corvex::config
