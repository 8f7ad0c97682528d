# The corvex program: the core plus everything that touches GTK, WebKitGTK and
# the tray (the "-gtk.cc" files of every client folder). The GTK side is an
# object library so that the desktop tests link exactly what the program runs.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)

file(GLOB CORVEX_GTK_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/client/*/*-gtk.cc)
# The embedded icons (resources/resources.cmake, included before this file)
# are part of it.
if(NOT CORVEX_RESOURCE_C)
  message(FATAL_ERROR "the icon bundle must be defined before the program")
endif()
add_library(corvex_gtk OBJECT ${CORVEX_GTK_SOURCES} ${CORVEX_RESOURCE_C})
target_link_libraries(corvex_gtk PUBLIC corvex_core
  PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::APPINDICATOR PkgConfig::GDK_PIXBUF)

add_executable(corvex ${PROJECT_SOURCE_DIR}/client/main.cc)
target_link_libraries(corvex PRIVATE corvex_gtk)
install(TARGETS corvex RUNTIME DESTINATION bin)
