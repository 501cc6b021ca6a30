/*
 * Turns a list of ports into a small JSON file and reads it back, with an empty list standing for
 * no file at all. The path is settled once under a mutex and then handed out as copies, so the
 * file work itself runs without the lock. Writing goes through the encoder and an atomic write and
 * reports failure only to the log, while clearing and reading return their errors to the caller.
 */
#include "core/previews/registrations.h"

#include <algorithm>

#include "core/config/paths.h"
#include "core/fs/atomic.h"
#include "core/fs/read.h"
#include "core/json/parse.h"
#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/text/unicode.h"
#include "core/util/mutex.h"

namespace qb::previews::registrations {

namespace {

constexpr std::string_view kTarget = "common::previews::registrations";

util::Mutex path_mu;
std::optional<std::filesystem::path> resolved_path GUARDED_BY(path_mu);

}  // namespace

std::optional<std::filesystem::path> record_path() {
  util::MutexLock lock(path_mu);
  return resolved_path;
}

std::filesystem::path resolve_record_path() {
  util::MutexLock lock(path_mu);
  if (!resolved_path) resolved_path = config::state_file_path(kCleanupFileName);
  return *resolved_path;
}

// The copy leaves the caller's list in its own order. {500, 300, 500} sorts to 300, 500, 500, the
// repeat is cut, and the text is "[300,500]"; no ports give "[]".
std::string encode_ports(std::span<const std::uint16_t> ports) {
  std::vector<std::uint16_t> sorted(ports.begin(), ports.end());
  std::ranges::sort(sorted);
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string out = "[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(sorted[i]);
  }
  out.push_back(']');
  return out;
}

void persist_cleanup_ports_at(const std::filesystem::path& path,
                              const std::vector<std::uint16_t>& ports) {
  std::string error;
  if (ports.empty()) {
    if (auto cleared = clear_cleanup_ports(path); !cleared)
      error = platform::os_error_text(cleared.error());
  } else {
    std::error_code ec;
    // The error code is not read; only the outcome of the write below decides what is logged.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (auto written = fs::write_atomic(path, encode_ports(ports)); !written)
      error = written.error().chained();
  }
  if (!error.empty())
    log::write(log::Level::Warn, kTarget, "failed to persist Preview cleanup ports",
               {{"path", text::path_display(path)}, {"error", error}});
}

void persist_cleanup_ports(const std::vector<std::uint16_t>& ports) {
  auto path = record_path();
  if (!path) return;
  persist_cleanup_ports_at(*path, ports);
}

std::expected<void, std::error_code> clear_cleanup_ports(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  return {};
}

std::expected<std::vector<std::uint16_t>, std::string> read_cleanup_ports(
    const std::filesystem::path& path) {
  std::error_code ec;
  // Only a certain absence counts as an empty record. When the check itself fails, ec is set and
  // the read below runs.
  if (!std::filesystem::exists(path, ec) && !ec) return std::vector<std::uint16_t>{};
  auto bytes = fs::read_file(path);
  if (!bytes)
    return std::unexpected("read " + text::path_display(path) + ": " +
                           platform::os_error_text(bytes.error().cause));
  const auto fail = [&](std::string_view cause) {
    return std::unexpected("parse " + text::path_display(path) + ": " + std::string(cause));
  };
  auto json = json::parse(*bytes);
  if (!json) return fail(json.error().message());
  if (!json->is_array()) return fail("expected an array of ports");
  std::vector<std::uint16_t> ports;
  for (const auto& value : *json) {
    // One bad element fails the whole read, so no partial list gets out. The type is tested before
    // the range; 65535 passes and 65536 does not, which keeps the narrowing below lossless.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535)
      return fail("expected a port number from 0 to 65535");
    ports.push_back(static_cast<std::uint16_t>(value.get<std::uint64_t>()));
  }
  return ports;
}

}  // namespace qb::previews::registrations
