#pragma once

// The clean-up record: the ports of the server previews, kept in the data directory's
// state/preview-cleanup-ports.json so that the next start stops the dev servers that a crashed
// run left behind. Its whole content is a compact JSON array of ascending, distinct ports; with no
// server preview the file does not exist.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qb::previews::registrations {

inline constexpr std::string_view kCleanupFileName = "preview-cleanup-ports.json";

// The record's path, once it is resolved (the first clean-up run does it); until then writing the
// record does nothing.
std::optional<std::filesystem::path> record_path();
// Resolves the path in the data directory's "state" folder when it is not resolved yet; returns it.
std::filesystem::path resolve_record_path();

// "[300,500]": sorted ascending, duplicates dropped.
std::string encode_ports(std::span<const std::uint16_t> ports);

// Writes the ports to the resolved record (nothing before the path is resolved). Failures are
// logged ("failed to persist Preview cleanup ports").
void persist_cleanup_ports(const std::vector<std::uint16_t>& ports);
// The same on a given path: an empty list deletes the file.
void persist_cleanup_ports_at(const std::filesystem::path& path,
                              const std::vector<std::uint16_t>& ports);

// Deletes the record; a missing file is success.
std::expected<void, std::error_code> clear_cleanup_ports(const std::filesystem::path& path);

// The ports of the record; a missing file gives none. Fails with "read <path>: <cause>" or
// "parse <path>: <cause>".
std::expected<std::vector<std::uint16_t>, std::string> read_cleanup_ports(
    const std::filesystem::path& path);

}  // namespace qb::previews::registrations
