#pragma once

// The X display of the run, seen as a window manager sees it: top-level windows by title, their
// map state and the input focus, and the close request of a window's close button.

#include <optional>
#include <string>

namespace qb::testing {

class XScreen {
 public:
  using WindowId = unsigned long;

  XScreen();
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  bool open() const { return display_ != nullptr; }
  // The top-level window titled `title`, or none.
  std::optional<WindowId> find(const std::string& title);
  bool viewable(WindowId window);
  // Whether the input focus is on `window` or inside it.
  bool focused(WindowId window);
  // What a window manager sends when the user clicks the close button.
  void request_close(WindowId window);
  // Moves the focus away from every window.
  void focus_root();

 private:
  void* display_;
};

}  // namespace qb::testing
