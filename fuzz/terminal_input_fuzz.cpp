// The dashboard's readers of terminal input and its drawing of any text: the decoder takes any
// bytes, cut anywhere, without failing, and gives the same events whole or in two pieces; text
// drawn into cells never leaves a control character in a cell, and the bytes written for a frame
// hold no escape sequence but the renderer's own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tui/term/buffer.h"
#include "tui/term/input.h"
#include "tui/term/renderer.h"

namespace {

using namespace qb::tui::term;

std::vector<Event> decode(std::string_view bytes, std::size_t cut) {
  Decoder d;
  std::vector<Event> out;
  d.feed(bytes.substr(0, cut), out);
  d.feed(bytes.substr(cut), out);
  d.flush(out);
  return out;
}

bool clean_symbol(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qb::fuzz::as_text(data, size);
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const auto whole = decode(text, size);
  const auto split = decode(text, cut);
  qb::fuzz::check(whole == split, "events differ when the input is cut");

  Buffer b(23, 3);
  b.set_string(0, 0, text, {});
  b.set_string(static_cast<u16>(cut % 23), 1, text, styles::band);
  b.set_line(1, 2, Line({Span{std::string(text), styles::bold}}), 20);
  for (u16 y = 0; y < b.height(); ++y) {
    for (u16 x = 0; x < b.width(); ++x) {
      qb::fuzz::check(clean_symbol(b.at(x, y).symbol), "a control character reached a cell");
    }
  }
  Renderer r;
  std::string out;
  r.render(b, std::nullopt, out);
  // Every ESC written starts one of the renderer's CSI sequences.
  for (std::size_t i = out.find('\x1b'); i != std::string::npos; i = out.find('\x1b', i + 1)) {
    qb::fuzz::check(i + 1 < out.size() && out[i + 1] == '[', "a bare ESC was written");
  }
  return 0;
}
