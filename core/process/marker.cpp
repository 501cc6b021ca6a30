/*
 * Builds and reads the colon-separated text that ties a child process to the run that started it.
 * current_marker fills the structure from the calling process, format_marker turns it into text
 * and parse_marker takes that text apart again. The data directory enters only as a hash, whose
 * hex digits hold no colon that could upset the split.
 */
#include "core/process/marker.h"

#include <unistd.h>

#include <charconv>
#include <vector>

#include "core/config/paths.h"
#include "core/process/proc_table.h"

namespace qb::process {

namespace {

// The whole text has to be the number: "12x", an empty text and, for a 32-bit type, "4294967296"
// all give nothing.
template <class N>
std::optional<N> parse_number(std::string_view text) {
  N value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string format_marker(const ChildMarker& m) {
  return m.data_id + ":" + std::to_string(m.owner_pid) + ":" + std::to_string(m.owner_start) + ":" +
         m.kind;
}

std::optional<ChildMarker> parse_marker(std::string_view text) {
  std::vector<std::string_view> parts;
  // Only the first three colons split, so the kind keeps any of its own: "ab:12:345:x:y" gives the
  // kind "x:y".
  for (int i = 0; i < 3; ++i) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    parts.push_back(text.substr(0, colon));
    text.remove_prefix(colon + 1);
  }
  parts.push_back(text);
  auto pid = parse_number<std::uint32_t>(parts[1]);
  auto start = parse_number<std::uint64_t>(parts[2]);
  if (parts[0].empty() || !pid || *pid == 0 || !start) return std::nullopt;
  return ChildMarker{std::string(parts[0]), *pid, *start, std::string(parts[3])};
}

std::string data_dir_identity(const std::filesystem::path& dir) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  auto normal = (ec ? dir : absolute).lexically_normal();
  // "dir/" and "dir" name the same folder.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  const std::string text = normal.string();
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  // Bytes are taken as unsigned: a signed char above 0x7f would be sign-extended and change the
  // high bits of the hash.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  // Sixteen zero-padded hex digits and the closing NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
  return buf;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  const auto stat = ProcStat::read("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  return stat->number(22);
}

ChildMarker current_marker(std::string_view kind) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  return ChildMarker{data_dir_identity(config::data_dir()), self,
                     process_start_time(self).value_or(0), std::string(kind)};
}

}  // namespace qb::process
