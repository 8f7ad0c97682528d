# The network watch, the sleep watch and the notifications speak D-Bus and
# netlink through GIO (the sleep lock arrives as a descriptor, hence
# gio-unix). GIO is no display library: the core stays free of GTK.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
target_link_libraries(corvex_core PUBLIC PkgConfig::GIO)
