# The refresh-token store talks to the desktop keychain through libsecret.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(corvex_core PUBLIC PkgConfig::LIBSECRET)
