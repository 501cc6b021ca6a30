/*
 * Turns a local port or a workspace file into a registered preview and returns its links as text.
 * preview() drives the steps in order: read the source, check the workspace, resolve the file if
 * there is one, register, open the conversation, announce the slug and compose the answer. Bad
 * arguments end as protocol errors, while later refusals become tool results with isError. File
 * and registration work goes through spawn_blocking with copied values, and the coroutine resumes
 * with the outcome.
 */
#include "server/mcp/preview.h"

#include <chrono>
#include <utility>

#include "core/config/paths.h"
#include "core/platform/error.h"
#include "core/platform/files.h"
#include "core/previews/previews.h"
#include "core/profiles/secret_files.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"
#include "server/mcp/jsonrpc.h"
#include "server/mcp/preview_conversation.h"
#include "server/mcp/tools.h"

namespace qb::server::mcp::preview {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Null means that `value` is no object or lacks the key; a member holding JSON null still gives a
// pointer. The pointer leads into `value`, which must outlive it.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(key));
  return it == value.end() ? nullptr : &*it;
}

// Accepts only JSON integers, so 1.5 and "80" are refused. Unsigned and signed values are read by
// their own type, so that -1 isn't turned into a huge positive number.
bool valid_port(const Json& port) {
  if (!port.is_number_integer()) return false;
  if (port.is_number_unsigned()) {
    const auto n = port.get<std::uint64_t>();
    return n >= 1 && n <= 65535;
  }
  const auto n = port.get<std::int64_t>();
  return n >= 1 && n <= 65535;
}

// The last component of a path text, trailing separators and "." components ignored.
std::optional<std::string> last_component(std::string_view text) {
  // Each "/." removed can expose another slash, hence the loop: "/a/b/./" becomes "/a/b/.", then
  // "/a/b", and the result is "b". The size limits keep "/" from shrinking to nothing.
  for (;;) {
    while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
    if (text.size() > 2 && text.ends_with("/.")) {
      text.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  // "/" leaves an empty name, and "." or ".." name no particular entry, so none of them can serve
  // as a title.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::string display(const fs::path& path) {
  return text::path_display(path);
}

}  // namespace

// Presence decides, not the value: {"port":null,"file":"a"} counts as two sources and is refused.
std::expected<PreviewSource, std::string> preview_source(const Json& arguments) {
  const Json* port = member(arguments, "port");
  const Json* file = member(arguments, "file");
  if (port && !file) {
    if (!valid_port(*port))
      return std::unexpected("Invalid Preview port: expected an integer from 1 to 65535.");
    // valid_port has already limited the value to 65535, so the narrowing loses nothing.
    return PortSource{static_cast<std::uint16_t>(port->get<std::uint64_t>())};
  }
  if (file && !port) {
    if (!file->is_string() || file->get<std::string>().empty())
      return std::unexpected("Invalid Preview file: expected a non-empty path.");
    return FileSource{file->get<std::string>()};
  }
  return std::unexpected("Pass exactly one Preview source: port or file.");
}

// The workspace is resolved first, because a relative file is joined to its real path and the
// containment test compares against it.
std::expected<fs::path, std::string> resolve_preview_file(std::string_view cwd,
                                                          std::string_view file) {
  auto dir = platform::canonical_path(fs::path(cwd));
  if (!dir)
    return std::unexpected("Failed to resolve workspace " + std::string(cwd) + ": " +
                           platform::os_error_text(dir.error()));
  const fs::path given(file);
  // An absolute path is taken as given and still has to pass the containment tests below.
  const fs::path candidate = given.is_absolute() ? given : *dir / given;
  auto resolved = platform::canonical_path(candidate);
  if (!resolved)
    return std::unexpected("File not found: " + display(candidate) + " (" +
                           platform::os_error_text(resolved.error()) + ")");
  std::error_code ec;
  // With the error code overload a failed query doesn't throw; it returns false and the path is
  // refused.
  if (!fs::is_regular_file(*resolved, ec))
    return std::unexpected("Path is not a file: " + display(*resolved));
  // Links and ".." are resolved by now, so the tests below see where the file really is.
  if (!tools::path_within(*resolved, *dir))
    return std::unexpected("Path is outside the workspace: " + display(*resolved));
  const auto data = tools::normalize_path(config::data_dir());
  // The workspaces folder is excepted, since a workspace stored there would otherwise have all its
  // files refused whenever it lies below the data folder.
  if (tools::path_within(*resolved, data) &&
      !tools::path_within(*resolved, tools::normalize_path(config::workspaces_dir())))
    return std::unexpected("Path is inside the Quillbay data folder: " + display(*resolved));
  // A hard link inside the workspace is the secret file itself under another name.
  if (profiles::is_data_secret_file(*resolved))
    return std::unexpected("Path is a Quillbay secret file: " + display(*resolved));
  return *resolved;
}

// Tries a non-empty string "title", then the last component of the path, then the word "Preview".
// A port preview passes its workspace here, a file preview the resolved file.
std::string preview_title(const Json& arguments, std::string_view path_text) {
  if (const Json* title = member(arguments, "title");
      title && title->is_string() && !title->get<std::string>().empty())
    return title->get<std::string>();
  auto name = last_component(path_text);
  // File names are plain bytes on some systems, so a name that isn't valid UTF-8 is replaced as a
  // whole.
  if (!name || !text::is_valid_utf8(*name)) return "Preview";
  return *name;
}

std::string preview_origin(const web_server::WebServerState& state) {
  // Zero means that no separate port is set; the port after the server's own is used then, so 3000
  // gives 3001.
  const unsigned port = state.preview_pages_port != 0 ? state.preview_pages_port
                                                      : static_cast<unsigned>(state.port) + 1;
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string links_text(std::string_view local_owner_url,
                       const std::optional<std::string>& tunnel_url, std::string_view slug,
                       const ShareView& share) {
  std::string out = "Local owner: `" + std::string(local_owner_url) + "`\n";
  // Without a tunnel there is no share link, so the access code and the expiry are left out as
  // well.
  if (!tunnel_url) {
    out += "Tunnel owner: unavailable (no tunnel is running)\n";
    out += "Public sharing is unavailable until a tunnel is running.";
    return out;
  }
  const std::string base = *tunnel_url;
  out += "Tunnel owner: `" + previews::owner_url(base, slug) + "`\n";
  out += "Tunnel Share: `" + previews::share_url(base, share.share_id) + "`\n";
  out += "Access code: `" + share.access_code + "`\n";
  // Seconds are padded to two digits and minutes may exceed 59: 605 seconds read 10:05 and 3700
  // read 61:40.
  const auto seconds = share.seconds_left % 60;
  out += "Link and code expire together in " + std::to_string(share.seconds_left / 60) + ":" +
         (seconds < 10 ? "0" : "") + std::to_string(seconds) + ".";
  return out;
}

std::string port_ready_text(std::string_view links, std::uint16_t port,
                            std::string_view review_bridge_url) {
  return "Preview ready.\n\n" + std::string(links) + "\nPort: " + std::to_string(port) +
         "\nText and element review bridge (optional, dev-only):\n`<script src=\"" +
         std::string(review_bridge_url) + "\"></script>`";
}

// `arguments` and `state` are references used after several suspensions, so the caller must keep
// both until the answer is returned; call_tool does this by awaiting with its own copy of the
// arguments.
asio::awaitable<Json> preview(Json id, const Json& arguments, std::optional<Json> meta,
                              const web_server::WebServerState& state) {
  auto source = preview_source(arguments);
  if (!source) co_return jsonrpc::error_response(std::move(id), kInvalidParams, source.error());
  const Json* cwd_value = member(arguments, "cwd");
  if (!cwd_value || !cwd_value->is_string())
    co_return jsonrpc::error_response(std::move(id), kInvalidParams,
                                      "Missing required argument: cwd");
  const std::string cwd = cwd_value->get<std::string>();
  // The lambda owns a copy of cwd and needs nothing from this frame. A text in the result is the
  // reason for refusal; an empty optional lets the call go on.
  auto checking = rt::spawn_blocking([cwd] { return tools::unregistered_workspace_text(cwd); });
  if (auto refused = co_await std::move(checking))
    co_return tool_result_error(std::move(id), *refused);

  // Starts out holding a default registration, so it means nothing until one of the two branches
  // has assigned it.
  std::expected<previews::PreviewRegistration, std::string> registered;
  // Set only for a port source; it later selects which ready text is written.
  std::optional<std::uint16_t> port;
  if (const auto* by_port = std::get_if<PortSource>(&*source)) {
    port = by_port->port;
    auto title = preview_title(arguments, cwd);
    auto registering = rt::spawn_blocking([p = by_port->port, cwd, title = std::move(title)] {
      return previews::register_server_preview(p, cwd, title);
    });
    registered = co_await std::move(registering);
  } else {
    auto resolving = rt::spawn_blocking([cwd, file = std::get<FileSource>(*source).file] {
      return resolve_preview_file(cwd, file);
    });
    auto path = co_await std::move(resolving);
    if (!path) co_return tool_result_error(std::move(id), path.error());
    // The title comes from the resolved path, so a symbolic link without a given title is named
    // after its target.
    auto title = preview_title(arguments, path->native());
    auto registering = rt::spawn_blocking([p = *path, cwd, title = std::move(title)] {
      return previews::register_file_preview(p, cwd, title);
    });
    registered = co_await std::move(registering);
  }
  if (!registered) co_return tool_result_error(std::move(id), registered.error());

  // Needs the slug, so it can only follow a successful registration. What it returns is added as
  // warnings and doesn't fail the preview.
  auto opening = preview_conversation::init_preview_conversation(
      arguments, meta, std::filesystem::path(cwd), registered->slug, state);
  const auto notes = co_await std::move(opening);
  // Sent once the conversation step is over; the outcome of the send is ignored on purpose and
  // doesn't affect the answer.
  if (state.event_broadcast) (void)state.event_broadcast->send(registered->slug);

  const std::string origin = preview_origin(state);
  std::optional<std::string> tunnel;
  if (state.tunnels) tunnel = state.tunnels->first_public_url();
  // Measured after the waits above, so the time they took is already deducted.
  const auto left = registered->expires_at - std::chrono::steady_clock::now();
  const ShareView share{registered->share_id, registered->share_code,
                        left.count() > 0
                            ? static_cast<std::uint64_t>(
                                  std::chrono::duration_cast<std::chrono::seconds>(left).count())
                            : 0};
  const std::string links =
      links_text(previews::owner_url(origin, registered->slug), tunnel, registered->slug, share);
  std::string text;
  if (port) {
    // The process id in the query usually differs after a restart, which gives the script a new
    // URL.
    const std::string bridge =
        origin + std::string(kReviewBridgePath) + "?v=" + std::to_string(platform::current_pid());
    text = port_ready_text(links, *port, bridge);
  } else {
    text = "Markdown preview ready.\n\n" + links;
  }
  text = append_warnings(std::move(text), notes.parent_link, notes.conversation);
  co_return tool_result_ok(std::move(id), text);
}

}  // namespace qb::server::mcp::preview
