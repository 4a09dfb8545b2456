/*
 * Watches the display over an Xlib connection of its own, separate from GTK's. A top-level window
 * here is a direct child of the root: find_window looks through those children, and
 * focused_toplevel climbs from the focused window up to one, so the ids they return can be
 * compared with each other.
 */
#include "x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <stdexcept>

namespace varno::testing {
namespace {
::Display* dpy(void* d) {
  return static_cast<::Display*>(d);
}
}  // namespace

X11Probe::X11Probe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) throw std::runtime_error("cannot open display " + display);
}

X11Probe::~X11Probe() {
  if (own_ != 0) XDestroyWindow(dpy(display_), own_);
  XCloseDisplay(dpy(display_));
}

namespace {
long window_pid(::Display* x, ::Window w) {
  // True asks for the atom only if it exists already; if it does not, no window can carry the
  // property.
  const Atom pid_atom = XInternAtom(x, "_NET_WM_PID", True);
  if (pid_atom == None) return -1;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(x, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
          Success &&
      data != nullptr) {
    // Xlib returns items of format 32 as longs, which take 8 bytes each on 64-bit Linux, so the
    // data is not read as a 32-bit integer.
    if (items == 1 && format == 32) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}
}  // namespace

unsigned long X11Probe::find_window(const std::string& title, long pid) {
  ::Display* x = dpy(display_);
  ::Window root = DefaultRootWindow(x), parent = 0, *children = nullptr, found = 0;
  unsigned n = 0;
  if (!XQueryTree(x, root, &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && found == 0; ++i) {
    char* name = nullptr;
    XWindowAttributes attrs{};
    if (XFetchName(x, children[i], &name) && name != nullptr) {
      if (title == name && window_pid(x, children[i]) == pid &&
          XGetWindowAttributes(x, children[i], &attrs) && attrs.map_state == IsViewable) {
        found = children[i];
      }
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

unsigned long X11Probe::focused_toplevel() {
  ::Display* x = dpy(display_);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(x, &focus, &revert);
  for (;;) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    // None and PointerRoot are special values and not windows, so there is nothing to climb from.
    if (focus == None || focus == PointerRoot || !XQueryTree(x, focus, &root, &parent, &children, &n))
      return 0;
    if (children != nullptr) XFree(children);
    if (parent == root) return focus;
    // The focus is often on an inner window, so the search goes on with its parent.
    focus = parent;
  }
}

bool X11Probe::take_focus() {
  ::Display* x = dpy(display_);
  if (own_ == 0) {
    own_ = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 100, 100, 0, 0, 0);
    XMapWindow(x, own_);
  }
  // Giving the focus to a window that is not yet viewable is an X error, which ends the process by
  // default; hence the wait, of about two seconds at most.
  for (int i = 0; i < 2000; ++i) {
    XWindowAttributes a{};
    XGetWindowAttributes(x, own_, &a);
    if (a.map_state == IsViewable) break;
    usleep(1000);
  }
  XSetInputFocus(x, own_, RevertToParent, CurrentTime);
  // Sends the request and waits until the server has handled it, so the check below sees its
  // effect.
  XSync(x, False);
  return focused_toplevel() == own_;
}

}  // namespace varno::testing
