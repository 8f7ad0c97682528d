# Build settings of the updater: where releases are published and which key
# signs them. An organisation that publishes its own releases sets both.
# The placeholder host lives under the reserved example domain; OLV_DL
# overrides the base at run time.
set(CORVEX_DOWNLOAD_BASE "https://dl.corvex.example/corvex" CACHE STRING
  "Base URL of the release download server (latest.json, packages and signatures)")

# The default key is the project's own release key, the public half of the
# pair that scripts/release.sh signs with.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/release-key.pub corvex_release_key_lines
  REGEX "^[A-Za-z0-9+/=]+$")
list(GET corvex_release_key_lines 0 corvex_release_key)
set(CORVEX_RELEASE_PUBLIC_KEY "${corvex_release_key}" CACHE STRING
  "minisign public key (56 base64 characters) that release packages must be signed with")

# Both end up in C++ string literals: refuse anything that would need quoting.
if(NOT CORVEX_DOWNLOAD_BASE MATCHES "^https?://[A-Za-z0-9._~:/%-]+$")
  message(FATAL_ERROR "CORVEX_DOWNLOAD_BASE must be a plain http(s) URL, got '${CORVEX_DOWNLOAD_BASE}'")
endif()
if(NOT CORVEX_RELEASE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "CORVEX_RELEASE_PUBLIC_KEY must be base64, got '${CORVEX_RELEASE_PUBLIC_KEY}'")
endif()
string(LENGTH "${CORVEX_RELEASE_PUBLIC_KEY}" corvex_release_key_length)
if(NOT corvex_release_key_length EQUAL 56)
  message(FATAL_ERROR "CORVEX_RELEASE_PUBLIC_KEY must have 56 characters")
endif()

file(CONFIGURE OUTPUT ${CORVEX_GENERATED_DIR}/update_defaults.h
  CONTENT [=[
// Generated from the build settings in client/update/update.cmake.
#pragma once

namespace corvex::build {

inline constexpr char kDownloadBase[] = "@CORVEX_DOWNLOAD_BASE@";
inline constexpr char kReleasePublicKey[] = "@CORVEX_RELEASE_PUBLIC_KEY@";

}  // namespace corvex::build
]=] @ONLY)
