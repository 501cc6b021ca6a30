/*
 * Registers previews in the process-wide registry, tears them all down on clean-up and builds the
 * addresses of their pages. Server and file previews differ in how the id and target are formed
 * and then meet in register_preview. Clean-up joins the ports held in memory with those in the
 * record on disk, has each one killed once, and only afterwards empties both. The form with
 * parameters receives the registry, record and kill function from its caller, so it can run
 * without ending real processes.
 */
#include "core/previews/previews.h"

#include <algorithm>

#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/platform/files.h"
#include "core/previews/kill.h"
#include "core/previews/registrations.h"
#include "core/text/unicode.h"

namespace qb::previews {

namespace {

constexpr std::string_view kTarget = "common::previews";

// Resolving links gives one directory the same id whichever way it was reached; the fallback lets
// a path that does not exist be registered too.
std::filesystem::path resolved_or_given(const std::filesystem::path& path) {
  auto canonical = platform::canonical_path(path);
  return canonical ? *canonical : path;
}

std::string_view trim_slashes(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return origin;
}

}  // namespace

std::filesystem::path server_preview_id(const std::filesystem::path& workspace,
                                        std::uint16_t port) {
  return workspace / (":port:" + std::to_string(port));
}

std::expected<PreviewRegistration, std::string> register_server_preview(
    std::uint16_t port, const std::filesystem::path& workspace, std::string title) {
  auto resolved = resolved_or_given(workspace);
  // The id must be built before the next statement moves the resolved path away.
  auto id = server_preview_id(resolved, port);
  return register_preview(std::move(id), std::move(resolved), std::move(title), ServerTarget{port});
}

std::expected<PreviewRegistration, std::string> register_file_preview(
    const std::filesystem::path& file, const std::filesystem::path& workspace, std::string title) {
  return register_preview(resolved_or_given(file), resolved_or_given(workspace), std::move(title),
                          FileTarget{});
}

std::expected<PreviewRegistration, std::string> register_preview(std::filesystem::path id,
                                                                 std::filesystem::path workspace,
                                                                 std::string title,
                                                                 PreviewTarget target) {
  return PreviewRegistry::global().register_preview(std::move(id), std::move(workspace),
                                                    std::move(title), target);
}

void cleanup_previews(PreviewRegistry& registry, const std::filesystem::path& record,
                      const std::function<void(std::uint16_t)>& kill_port) {
  auto ports = registry.server_preview_ports();
  auto stored = registrations::read_cleanup_ports(record);
  if (stored) {
    ports.insert(ports.end(), stored->begin(), stored->end());
  } else {
    // A record that cannot be read costs only its own ports: those from the registry are still
    // killed, and the record is still deleted below.
    log::write(log::Level::Warn, kTarget, "failed to read Preview cleanup ports",
               {{"path", text::path_display(record)}, {"error", stored.error()}});
  }
  // Both sources may name the same port. With 300 in the registry and 500, 300 in the record,
  // sorting and removing neighbours leaves 300, 500.
  std::ranges::sort(ports);
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  if (!ports.empty()) {
    std::string list;
    for (std::size_t i = 0; i < ports.size(); ++i)
      list += (i ? ", " : "") + std::to_string(ports[i]);
    log::info(kTarget, "[preview] cleanup: killing dev servers on ports [{}]", list);
    for (auto port : ports) kill_port(port);
  }
  // Runs even when there are no ports, because file previews have none and must go as well.
  registry.clear();
  // The record is deleted only after the kills, so a run cut short during them leaves its ports
  // for the next one to read.
  if (auto cleared = registrations::clear_cleanup_ports(record); !cleared)
    log::write(log::Level::Warn, kTarget, "failed to clear Preview cleanup ports",
               {{"path", text::path_display(record)},
                {"error", platform::os_error_text(cleared.error())}});
}

void cleanup_previews() {
  const auto record = registrations::resolve_record_path();
  cleanup_previews(PreviewRegistry::global(), record, kill::kill_port_owners);
}

std::string owner_url(std::string_view origin, std::string_view slug) {
  return std::string(trim_slashes(origin)) + "/qb/preview/u/" + std::string(slug);
}

std::string share_url(std::string_view origin, std::string_view share_id) {
  return std::string(trim_slashes(origin)) + "/qb/preview/s/" + std::string(share_id);
}

}  // namespace qb::previews
