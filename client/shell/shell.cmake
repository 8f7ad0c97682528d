# The shell's posting to the UI thread runs on GLib's main context; GLib is
# not a display library, so the core keeps no GTK dependency.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(corvex_core PUBLIC PkgConfig::GLIB)
