// Kept apart: Xlib's headers define macros (Status, None, Bool) that clash
// with the project's names.
#include <X11/Xlib.h>

#include <stdexcept>
#include <string>

namespace corvex::bench {

void close_window(const std::string& window_id) {
  Display* display = ::XOpenDisplay(nullptr);
  if (!display) throw std::runtime_error("cannot open the X display");
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window_id);
  event.xclient.message_type = ::XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(::XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  ::XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  ::XFlush(display);
  ::XCloseDisplay(display);
}

}  // namespace corvex::bench
