# The corvex program: the core plus everything that touches GTK and the tray
# (the "-gtk.cc" files of the client folders, the login window program's
# folder aside: it is a program of its own). The GTK side is an object
# library so that the desktop tests link exactly what the program runs. The
# tray links no web view: the login window program shows the web pages
# (login_window/CMakeLists.txt).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)

file(GLOB CORVEX_GTK_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/client/*/*-gtk.cc)
list(FILTER CORVEX_GTK_SOURCES EXCLUDE REGEX "/client/login_window/")
# The embedded icons (resources/resources.cmake, included before this file)
# are part of it.
if(NOT CORVEX_RESOURCE_C)
  message(FATAL_ERROR "the icon bundle must be defined before the program")
endif()
add_library(corvex_gtk OBJECT ${CORVEX_GTK_SOURCES} ${CORVEX_RESOURCE_C})
target_link_libraries(corvex_gtk PUBLIC corvex_core PkgConfig::GTK3 PkgConfig::APPINDICATOR)

add_executable(corvex ${PROJECT_SOURCE_DIR}/client/main.cc)
target_link_libraries(corvex PRIVATE corvex_gtk)
# Whoever builds the tray gets the companion programs it starts.
add_dependencies(corvex corvex-login-window corvex-update-check)
install(TARGETS corvex RUNTIME DESTINATION bin)
