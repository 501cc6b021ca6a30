/*
 * Finds a top-level window by title through Xlib, checks its state and focus, and asks it to
 * close. The methods share one connection, opened by the constructor and closed by the destructor.
 * It is null when no display opens, so callers must check open() first.
 */
#include "tests/integration/window/x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qb::testing {

namespace {

Display* as_display(void* display) {
  return static_cast<Display*>(display);
}

}  // namespace

XScreen::XScreen() : display_(XOpenDisplay(nullptr)) {}

XScreen::~XScreen() {
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

std::optional<XScreen::WindowId> XScreen::find(const std::string& title) {
  Display* display = as_display(display_);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Looks only at direct children of the root: a window reparented into a window manager's frame
  // is not matched.
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
    return std::nullopt;
  std::optional<WindowId> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool XScreen::viewable(WindowId window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(as_display(display_), window, &attributes) == 0) return false;
  return attributes.map_state == IsViewable;
}

bool XScreen::focused(WindowId window) {
  Display* display = as_display(display_);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // The focus may sit on a nested window, so climb the parents: with focus on a child of `window`,
  // the second pass matches. No focus, PointerRoot or reaching the root gives false.
  while (focus != 0 && focus != PointerRoot) {
    if (focus == window) return true;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, focus, &root, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    if (focus == root) return false;
    focus = parent;
  }
  return false;
}

void XScreen::request_close(WindowId window) {
  Display* display = as_display(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // An empty event mask delivers the event to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

void XScreen::focus_root() {
  Display* display = as_display(display_);
  XSetInputFocus(display, DefaultRootWindow(display), RevertToPointerRoot, CurrentTime);
  // Waits until the server has handled the focus change, so later focus checks cannot see the old
  // state.
  XSync(display, False);
}

}  // namespace qb::testing
