/*
 * Builds the text handed to PowerShell or a POSIX shell, and recognises and answers terminal
 * colour queries. The launch builders collect lines and join them, so an absent cwd or a blank
 * command leaves no empty line behind. A PowerShell script can then be encoded, which decodes its
 * UTF-8 one code point at a time and writes UTF-16. The functions share no mutable state and need
 * no order of calls.
 */
#include "core/pty/scripts.h"

#include "core/resources/launch_shell.h"
#include "core/text/base64.h"
#include "core/text/trim.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace qb::pty::scripts {
namespace {

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

std::string double_single_quotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// Decodes one UTF-8 sequence at `i`; an invalid sequence yields U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 110 starts two bytes, 1110 three and 11110
  // four. A stray continuation byte matches none of them and gets 0.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 1) {
    ++i;
    return b0;
  }
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the first byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  char32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest value each length may encode, indexed by length. C0 80 decodes to 0, below 0x80,
  // and is rejected as overlong; surrogates are rejected as well.
  constexpr std::array<char32_t, 5> kMin{0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

constexpr std::string_view kFgSt = "\x1b]10;?\x1b\\";
constexpr std::string_view kFgBel = "\x1b]10;?\x07";
constexpr std::string_view kBgSt = "\x1b]11;?\x1b\\";
constexpr std::string_view kBgBel = "\x1b]11;?\x07";

}  // namespace

std::string launch_script(std::optional<std::string_view> cwd,
                          std::optional<std::string_view> command) {
  std::vector<std::string> lines;
  if (cwd) lines.push_back("Set-Location -LiteralPath '" + double_single_quotes(*cwd) + "'");
  if (command && !text::is_ascii_blank(*command)) {
    lines.emplace_back(*command);
    // LASTEXITCODE is null until a native program has run, hence the test before exiting with it.
    lines.emplace_back("if ($null -ne $global:LASTEXITCODE) { exit $global:LASTEXITCODE }");
  }
  return join(lines, "\r\n");
}

std::string encode_powershell_script(std::string_view script) {
  std::string units;
  units.reserve(script.size() * 2);
  auto put = [&](char32_t u) {
    units.push_back(static_cast<char>(u & 0xFF));
    units.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (std::size_t i = 0; i < script.size();) {
    char32_t cp = next_code_point(script, i);
    if (cp > 0xFFFF) {
      // U+1F600 leaves 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give
      // DE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return text::encode_base64(units);
}

std::string powershell_error_script(std::string_view message) {
  return "Write-Error '" + double_single_quotes(message) + "'; exit 127";
}

std::string sh_quote(std::string_view text) {
  return resources::posix_quote(text);
}

std::string posix_launch_script(std::optional<std::string_view> cwd,
                                std::optional<std::string_view> command) {
  std::vector<std::string> lines;
  if (cwd) lines.push_back("cd -- " + sh_quote(*cwd));
  if (command && !text::is_ascii_blank(*command)) lines.emplace_back(*command);
  return join(lines, "\n");
}

std::string posix_error_script(std::string_view message) {
  return "printf '%s\\n' " + sh_quote(message) + " >&2; exit 127";
}

std::string osc_color_reply(int code, std::string_view rrggbb) {
  std::string out = "\x1b]" + std::to_string(code) + ";rgb:";
  for (std::size_t i = 0; i < 3; ++i) {
    // The min keeps substr from throwing when the text is shorter than six digits; the missing
    // pairs come out empty.
    std::string_view pair = rrggbb.substr(std::min(i * 2, rrggbb.size()), 2);
    if (i) out += '/';
    out += pair;
    out += pair;
  }
  out += "\x1b\\";
  return out;
}

// The query must lie whole within `bytes`: one that is split over two buffers is found in neither.
bool has_foreground_query(std::string_view bytes) {
  return bytes.find(kFgSt) != std::string_view::npos ||
         bytes.find(kFgBel) != std::string_view::npos;
}

bool has_background_query(std::string_view bytes) {
  return bytes.find(kBgSt) != std::string_view::npos ||
         bytes.find(kBgBel) != std::string_view::npos;
}

}  // namespace qb::pty::scripts
