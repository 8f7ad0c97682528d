/*
 * Fills a table of function pointers from libcurl at run time and shares the outcome through one
 * static record. `load_curl` reports that record's error and `curl` hands out its table; both
 * trigger the load if it has not happened yet. The release functions go through the same table.
 */
#include "client/common/curl_library.h"

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace corvex::http {
namespace {

constexpr char kLibrary[] = "libcurl.so.4";

// The table once libcurl is loaded and set up, or why it could not be.
struct Loaded {
  // Starts as null pointers, which remain when the library cannot be opened.
  CurlFunctions curl{};
  std::string error;
};

Loaded load() {
  Loaded loaded;
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    loaded.error = std::string(kSetUpFailed) + (why ? why : kLibrary);
    return loaded;
  }
  // Each slot supplies its own function type for the cast. Binding goes on after a missing symbol,
  // but the error names the first one.
  const auto bind = [&](auto& function, const char* name) {
    function =
        reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
    if (function == nullptr && loaded.error.empty()) {
      loaded.error = std::string(kSetUpFailed) + kLibrary + " 缺少 " + name;
    }
  };
  CurlFunctions& curl = loaded.curl;
  bind(curl.global_init, "curl_global_init");
  bind(curl.easy_init, "curl_easy_init");
  bind(curl.easy_setopt, "curl_easy_setopt");
  bind(curl.easy_perform, "curl_easy_perform");
  bind(curl.easy_getinfo, "curl_easy_getinfo");
  bind(curl.easy_cleanup, "curl_easy_cleanup");
  bind(curl.easy_strerror, "curl_easy_strerror");
  bind(curl.slist_append, "curl_slist_append");
  bind(curl.slist_free_all, "curl_slist_free_all");
  // Must come before global_init is called, because a missing symbol leaves a null pointer in the
  // table.
  if (!loaded.error.empty()) return loaded;
  if (const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    loaded.error = std::string(kSetUpFailed) + curl.easy_strerror(code);
  }
  return loaded;
}

const Loaded& loaded() {
  // A failure is kept as well: installing the library later has no effect until the program
  // restarts.
  static const Loaded once = load();  // thread-safe, and only on first use
  return once;
}

}  // namespace

Status load_curl() {
  if (!loaded().error.empty()) return Error{loaded().error};
  return ok_status();
}

const CurlFunctions& curl() { return loaded().curl; }

void release_easy(CURL* handle) { curl().easy_cleanup(handle); }

void release_slist(curl_slist* list) { curl().slist_free_all(list); }

}  // namespace corvex::http
