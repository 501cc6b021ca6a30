#pragma once

// Registering previews in the process-wide registry, the clean-up run of start and stop, and the
// addresses of the preview pages on the preview listener's origin.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/previews/store.h"

namespace qb::previews {

// Registers the dev server on `port` for the workspace (resolved on disk, the given path when
// that fails); its id is the workspace joined with ":port:<port>".
std::expected<PreviewRegistration, std::string> register_server_preview(
    std::uint16_t port, const std::filesystem::path& workspace, std::string title);
// Registers a file (both paths resolved on disk as above); the file path is the id.
std::expected<PreviewRegistration, std::string> register_file_preview(
    const std::filesystem::path& file, const std::filesystem::path& workspace, std::string title);
// PreviewRegistry::register_preview on the process-wide registry.
std::expected<PreviewRegistration, std::string> register_preview(std::filesystem::path id,
                                                                 std::filesystem::path workspace,
                                                                 std::string title,
                                                                 PreviewTarget target);

// The id of a server preview: the workspace joined with ":port:<port>".
std::filesystem::path server_preview_id(const std::filesystem::path& workspace, std::uint16_t port);

// The clean-up run at start and stop: resolves the record's path, stops the listeners of every
// port of the registry and the record (ascending, each once), empties the registry and deletes the
// record. Logs its failures only.
void cleanup_previews();
// The same on a given registry, record and port kill.
void cleanup_previews(PreviewRegistry& registry, const std::filesystem::path& record,
                      const std::function<void(std::uint16_t)>& kill_port);

// The owner page of a preview and the share page of a share, on the preview listener's origin
// ("http://127.0.0.1:4181" or a tunnel's public base; trailing "/" removed).
std::string owner_url(std::string_view origin, std::string_view slug);
std::string share_url(std::string_view origin, std::string_view share_id);

}  // namespace qb::previews
