// Owners of the GLib values the configuration reader takes: one
// std::unique_ptr with a stateless deleter per kind, so that nothing is
// freed by hand on an error path.
#pragma once

#include <glib.h>

#include <memory>
#include <utility>

namespace corvex::config {

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct StringFree {
  void operator()(gchar* text) const { g_free(text); }
};
struct StringVectorFree {
  void operator()(gchar** texts) const { g_strfreev(texts); }
};

using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileFree>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using StringPtr = std::unique_ptr<gchar, StringFree>;
using StringVectorPtr = std::unique_ptr<gchar*, StringVectorFree>;

// Collects a GError that a GLib call reports through a GError**.
class ErrorSlot {
 public:
  GError** out() { return &raw_; }
  ErrorPtr take() { return ErrorPtr(std::exchange(raw_, nullptr)); }
  ~ErrorSlot() {
    if (raw_ != nullptr) g_error_free(raw_);
  }

 private:
  GError* raw_ = nullptr;
};

}  // namespace corvex::config
