#pragma once
// Turns frames into terminal output: each frame is compared with the last one written and only
// the cells that changed are written, with cursor moves and style changes only where needed.
// The terminal's cursor is shown at the frame's cursor position, or hidden when it has none.

#include "tui/term/buffer.h"

#include <optional>
#include <string>

namespace qb::tui::term {

class Renderer {
 public:
  // Appends to `out` the bytes that turn the screen from the last frame into `next` and
  // remembers `next`. The first frame, and a frame of another size, clears the screen first.
  void render(const Buffer& next, std::optional<Pos> cursor, std::string& out);

  // Forgets the screen's content, so that the next frame is written whole.
  void invalidate() { valid_ = false; }

  // Whether the last frame left the cursor hidden.
  bool cursor_hidden() const { return cursor_hidden_; }

 private:
  Buffer last_;
  bool valid_ = false;
  bool cursor_hidden_ = false;
  std::optional<Pos> last_cursor_;
};

// The SGR sequence that sets exactly `style` (all attributes reset first).
std::string sgr(const Style& style);

}  // namespace qb::tui::term
