// Kept apart: Xlib's headers define macros (Status, None, Bool) that clash
// with the project's names.
#include <gdk/gdkx.h>

#include <string>

namespace corvex {

// The freedesktop system tray: its manager owns "_NET_SYSTEM_TRAY_S<screen>".
bool x11_system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
  const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(xdisplay, atom) != 0;
}

}  // namespace corvex
