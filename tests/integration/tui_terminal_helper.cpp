// Takes its terminal over as the dashboard does, shows what the terminal does in that state,
// and gives it back: on a normal quit ("quit") or when a signal ends it ("signal").
//
// Output, in order: "before\n"; the take-over sequences; "raw:a\nb|" (output processing off, so
// the line feed stays a bare line feed); "key:<hex>|" for the first byte typed (read without
// waiting for a line); one frame; then, for "quit", the give-back sequences and "after:a\nb\n",
// or, for "signal", "waiting|" until a signal arrives.

#include "tui/term/terminal.h"

#include <unistd.h>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

void put(std::string_view s) {
  (void)!::write(1, s.data(), s.size());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qb::tui::term;
  const std::string_view mode = argc > 1 ? argv[1] : "quit";
  put("before\n");
  int code = 0;
  {
    auto t = setup();
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().message().c_str());
      return 2;
    }
    put("raw:a\nb|");
    unsigned char c = 0;
    if (::read(0, &c, 1) != 1) return 3;
    char hex[16];
    std::snprintf(hex, sizeof hex, "key:%02x|", c);
    put(hex);
    Buffer frame(t->area().width, t->area().height);
    frame.set_string(0, 0, "frame", {});
    if (!t->draw(frame, std::nullopt)) code = 4;
    if (mode == "signal") {
      put("waiting|");
      for (;;) ::pause();
    }
    restore();
  }
  put("after:a\nb\n");
  return code;
}
