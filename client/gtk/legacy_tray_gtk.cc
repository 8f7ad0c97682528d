// Kept apart: Xlib's headers define macros (Status, None, Bool) that clash
// with the project's names. The project's headers come first, before those
// macros exist, so the sorting of includes is switched off for them.
// clang-format off
#include "client/common/guarded.h"
#include "client/gtk/desktop_gtk.h"
// clang-format on

#include <gdk/gdkx.h>

#include <exception>
#include <string>
#include <utility>

namespace corvex {
namespace {

Atom tray_selection(GdkDisplay* display) {
  const std::string name =
      "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(GDK_DISPLAY_XDISPLAY(display)));
  return gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
}

}  // namespace

// The freedesktop system tray: its manager owns "_NET_SYSTEM_TRAY_S<screen>".
bool x11_system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), tray_selection(display)) != 0;
}

LegacyTrayWatch::LegacyTrayWatch(std::function<void()> changed) : changed_(std::move(changed)) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  display_ = display;
  Display* const xdisplay = GDK_DISPLAY_XDISPLAY(display);
  selection_ = tray_selection(display);
  manager_ = gdk_x11_get_xatom_by_name_for_display(display, "MANAGER");
  root_ = DefaultRootWindow(xdisplay);
  // A manager's announcement goes to the root window's structure
  // listeners. Added to what GDK already selects there, not in its place.
  XWindowAttributes attributes{};
  gdk_x11_display_error_trap_push(display);
  if (XGetWindowAttributes(xdisplay, root_, &attributes)) {
    XSelectInput(xdisplay, root_, attributes.your_event_mask | StructureNotifyMask);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  // Every event of the display: the manager's window is no GDK window.
  gdk_window_add_filter(nullptr, on_event, this);
  follow_owner();
}

LegacyTrayWatch::~LegacyTrayWatch() {
  if (display_) gdk_window_remove_filter(nullptr, on_event, this);
}

// Watches the window of whoever owns the selection now for its end. A
// manager may leave between asking and selecting, and then no DestroyNotify
// comes: asking again after selecting closes that gap.
void LegacyTrayWatch::follow_owner() {
  Display* const xdisplay = GDK_DISPLAY_XDISPLAY(display_);
  Window owner = XGetSelectionOwner(xdisplay, selection_);
  while (owner != 0 && owner != owner_) {
    // The window may be gone already: that X error is expected.
    gdk_x11_display_error_trap_push(display_);
    XSelectInput(xdisplay, owner, StructureNotifyMask);
    gdk_x11_display_error_trap_pop_ignored(display_);
    owner_ = owner;
    owner = XGetSelectionOwner(xdisplay, selection_);
  }
  owner_ = owner;
}

GdkFilterReturn LegacyTrayWatch::on_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<LegacyTrayWatch*>(data);
  const auto* event = static_cast<const XEvent*>(xevent);
  const bool announced = event->type == ClientMessage && event->xclient.window == self->root_ &&
                         event->xclient.message_type == self->manager_ &&
                         static_cast<Atom>(event->xclient.data.l[1]) == self->selection_;
  const bool gone = event->type == DestroyNotify && self->owner_ != 0 &&
                    event->xdestroywindow.window == self->owner_;
  if (!announced && !gone) return GDK_FILTER_CONTINUE;
  if (gone) self->owner_ = 0;
  self->follow_owner();
  // Runs inside GDK's event dispatch: nothing may leave it.
  guarded("托盘检测失败", [self] {
    if (self->changed_) self->changed_();
  });
  return GDK_FILTER_CONTINUE;
}

}  // namespace corvex
