// Owners for C libraries' handles: a std::unique_ptr whose deleter calls the
// library's own release function, named once where the owner type is named.
//
//   using VariantPtr = CHandle<GVariant, g_variant_unref>;
//
// The deleter is stateless, so the owner is one pointer wide, and it is the
// only place the handle is released: no error path frees anything by hand.
// A release that needs more than the handle (g_list_free_full, a function
// reached through a table) is wrapped in a one-line function of the user's.
#pragma once

#include <memory>

namespace corvex {

template <auto Release>
struct CallRelease {
  template <class T>
  void operator()(T* handle) const noexcept {
    Release(handle);
  }
};

template <class T, auto Release>
using CHandle = std::unique_ptr<T, CallRelease<Release>>;

}  // namespace corvex
