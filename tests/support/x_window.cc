#include "tests/support/x_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace corvex::test {
namespace {

struct DisplayClose {
  void operator()(Display* display) const { ::XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

struct ImageDestroy {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

// One connection per thread, kept: tests and benchmarks look many times a
// second, and a connection for each look would fill the X server's queue of
// connections waiting to be accepted, so that the programs under test, whose
// connections wait in the same queue, could be refused.
// An error (a window gone between two requests) is not fatal here, as Xlib's
// default handler would make it; each caller checks its results instead. Set
// once for the process, as Xlib keeps one handler for all connections.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

Display* display() {
  static const bool handler_set = [] {
    ::XSetErrorHandler(ignore_errors);
    return true;
  }();
  (void)handler_set;
  thread_local const DisplayPtr connection(::XOpenDisplay(nullptr));
  if (!connection) throw std::runtime_error("cannot open the X display");
  return connection.get();
}

// A UTF-8 text property of the window, or "".
std::string text_property(Display* display, Window window, const char* property) {
  const Atom name = ::XInternAtom(display, property, False);
  const Atom utf8 = ::XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (::XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &count,
                           &left, &data) == Success &&
      data != nullptr) {
    if (type == utf8 && format == 8) text.assign(reinterpret_cast<const char*>(data), count);
    ::XFree(data);
  }
  return text;
}

// The window's _NET_WM_NAME, or "".
std::string title_of(Display* display, Window window) {
  return text_property(display, window, "_NET_WM_NAME");
}

}  // namespace

std::string find_window(const std::string& title) {
  Display* const x = display();
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::string found;
  if (::XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && found.empty(); ++i) {
      XWindowAttributes attributes{};
      if (::XGetWindowAttributes(x, children[i], &attributes) &&
          attributes.map_state == IsViewable && title_of(x, children[i]) == title) {
        found = std::to_string(children[i]);
      }
    }
    if (children) ::XFree(children);
  }
  ::XSync(x, False);
  return found;
}

namespace {

Atom tray_selection(Display* x) {
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return ::XInternAtom(x, name.c_str(), False);
}

}  // namespace

LegacyTrayOwner::LegacyTrayOwner() {
  Display* const x = display();
  const Window window = ::XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  ::XSetSelectionOwner(x, tray_selection(x), window, CurrentTime);
  ::XSync(x, False);
  if (::XGetSelectionOwner(x, tray_selection(x)) != window) {
    ::XDestroyWindow(x, window);
    throw std::runtime_error("the system tray selection cannot be owned");
  }
  window_ = window;
  // A manager announces itself to the clients waiting for one, as the
  // freedesktop system tray protocol has it: "MANAGER" to the root window's
  // structure listeners, naming the selection.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = DefaultRootWindow(x);
  event.xclient.message_type = ::XInternAtom(x, "MANAGER", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = static_cast<long>(tray_selection(x));
  event.xclient.data.l[2] = static_cast<long>(window);
  ::XSendEvent(x, DefaultRootWindow(x), False, StructureNotifyMask, &event);
  ::XSync(x, False);
}

// Destroying the owner's window gives the selection up.
LegacyTrayOwner::~LegacyTrayOwner() {
  Display* const x = display();
  ::XDestroyWindow(x, window_);
  ::XSync(x, False);
}

std::string startup_id(const std::string& window_id) {
  return text_property(display(), std::stoul(window_id), "_NET_STARTUP_ID");
}

std::size_t mapped_windows() {
  Display* const x = display();
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::size_t mapped = 0;
  if (::XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (::XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable)
        ++mapped;
    }
    if (children) ::XFree(children);
  }
  ::XSync(x, False);
  return mapped;
}

void close_window(const std::string& window_id) {
  Display* const x = display();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window_id);
  event.xclient.message_type = ::XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(::XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  ::XSendEvent(x, event.xclient.window, False, NoEventMask, &event);
  ::XFlush(x);
}

std::size_t pixels_near(const std::string& window_id, std::uint32_t rgb) {
  Display* const x = display();
  const Window window = std::stoul(window_id);
  XWindowAttributes attributes{};
  std::unique_ptr<XImage, ImageDestroy> image;
  if (::XGetWindowAttributes(x, window, &attributes) && attributes.map_state == IsViewable) {
    image.reset(::XGetImage(x, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap));
  }
  ::XSync(x, False);
  if (!image) return 0;
  const auto near = [](unsigned long value, unsigned long wanted) {
    return value + 12 > wanted && value < wanted + 12;
  };
  std::size_t count = 0;
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image.get(), x, y);
      // A 24-bit TrueColor visual, as the tests' X server has.
      if (near((pixel >> 16) & 0xFF, (rgb >> 16) & 0xFF) &&
          near((pixel >> 8) & 0xFF, (rgb >> 8) & 0xFF) && near(pixel & 0xFF, rgb & 0xFF)) {
        ++count;
      }
    }
  }
  return count;
}

}  // namespace corvex::test
