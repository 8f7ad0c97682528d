// libcurl, loaded by name (libcurl.so.4) with the first request rather than
// with the program: the tray sits idle most of its life, and libcurl brings
// some thirty libraries along (two TLS stacks, Kerberos, LDAP, SSH), several
// MiB that an idle tray would otherwise hold from its start. It is loaded
// once and never unloaded (OpenSSL cannot be); its functions are called only
// through the table here. Used by the HTTP client (http.cc) alone.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/c_handle.h"
#include "base/result.h"

namespace corvex::http {

// How every error begins that says the HTTP client cannot be used.
inline constexpr char kSetUpFailed[] = "HTTP 客户端初始化失败: ";

struct CurlFunctions {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Loads libcurl and runs its global set-up, on the first call only (safe
// from any thread); later calls give the first call's outcome. The error
// text says why libcurl cannot be used.
Status load_curl();

// The table; only once load_curl has succeeded.
const CurlFunctions& curl();

// Owners of libcurl's objects, released through the table.
void release_easy(CURL* handle);
void release_slist(curl_slist* list);
using EasyHandle = CHandle<CURL, release_easy>;
using HeaderList = CHandle<curl_slist, release_slist>;

}  // namespace corvex::http
