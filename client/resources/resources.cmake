# The tray's shield images and the application icons: drawn at build time by
# icon_generator and embedded in the programs as GResource bundles (the
# shields in the tray, the application icons in the login window), so the
# repository holds the code that draws them and no hand-made binaries.
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

add_executable(corvex_icon_generator ${CMAKE_CURRENT_LIST_DIR}/icon_generator.cc)
target_link_libraries(corvex_icon_generator PRIVATE PkgConfig::GDK_PIXBUF)
target_include_directories(corvex_icon_generator PRIVATE ${PROJECT_SOURCE_DIR})

set(CORVEX_ICON_DIR ${CMAKE_CURRENT_BINARY_DIR}/resources)
set(CORVEX_ICON_FILES
  ${CORVEX_ICON_DIR}/tray-disconnected.png
  ${CORVEX_ICON_DIR}/tray-connected.png
  ${CORVEX_ICON_DIR}/tray-working.png
  ${CORVEX_ICON_DIR}/icons/128x128.png
  ${CORVEX_ICON_DIR}/icons/128x128@2x.png)
# The generator runs during the build, also in a sanitizer build, where the
# image library's one-time allocations must not fail it.
add_custom_command(
  OUTPUT ${CORVEX_ICON_FILES}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:corvex_icon_generator> ${CORVEX_ICON_DIR}
  DEPENDS corvex_icon_generator
  COMMENT "Drawing the tray and application icons")

# Writes the C source of the bundle described by XML (from the drawn icons)
# to OUTPUT.
function(corvex_embed_icons xml output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${GLIB_COMPILE_RESOURCES} --target=${output} --generate-source
            --sourcedir=${CORVEX_ICON_DIR} ${CMAKE_CURRENT_LIST_DIR}/${xml}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${xml} ${CORVEX_ICON_FILES}
    COMMENT "Embedding the icons of ${xml}")
endfunction()

set(CORVEX_RESOURCE_C ${CMAKE_CURRENT_BINARY_DIR}/generated/corvex_resources.c)
corvex_embed_icons(corvex.gresource.xml ${CORVEX_RESOURCE_C})
# CORVEX_RESOURCE_C goes into the program's own sources (client/CMakeLists.txt),
# so that the bundle's registration, a constructor in the generated source,
# is always linked in.

# The application icons belong to the windows, which only the login window
# program shows: a bundle of their own for it (login_window/CMakeLists.txt),
# compiled here, where the build step that writes it is known.
set(login_window_resource_c ${CMAKE_CURRENT_BINARY_DIR}/generated/login_window_resources.c)
corvex_embed_icons(login_window.gresource.xml ${login_window_resource_c})
add_library(corvex_login_window_icons OBJECT ${login_window_resource_c})
target_link_libraries(corvex_login_window_icons PRIVATE PkgConfig::GDK_PIXBUF)
