/*
 * Turns HTTP requests about workspace folders into calls on the workspace roots library and its
 * results into answers. A handler with a body goes through with_body, which decodes first and then
 * runs the handler's lambda on the blocking pool, since the work touches the disk. The lambdas
 * follow one pattern: check the path or name, change the settings, then answer with a small record
 * or a freshly read list. Failures travel as ApiError, whose status tells a refused request (400)
 * from a failed settings or file step (500).
 */
#include "server/api/workspaces.h"

#include <filesystem>
#include <system_error>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/json/json.h"
#include "core/text/unicode.h"
#include "core/workspace/roots/roots.h"
#include "server/api/answers.h"
#include "server/api/bodies.h"

namespace qb::server::api::workspaces {

namespace stdfs = std::filesystem;
namespace roots = ::qb::workspace::roots;

namespace {

WorkspaceItem item_of(const roots::WorkspaceItem& item) {
  return WorkspaceItem{item.path, item.is_default, item.is_builtin};
}

// Copies the library's list into the answer type entry by entry, so the order the library gave is
// the order the client sees.
WorkspacesResponse response_of(const roots::WorkspacesResponse& list) {
  WorkspacesResponse out;
  for (const auto& item : list.workspaces) out.workspaces.push_back(item_of(item));
  out.default_workspace = list.default_workspace;
  return out;
}

// Reads the list anew on each call; the handlers that change settings call it after their write,
// so the answer shows the stored result.
std::expected<WorkspacesResponse, ApiError> current_list() {
  auto list = roots::list_workspaces();
  if (!list) return std::unexpected(ApiError{500, std::move(list.error())});
  return response_of(*list);
}

// One member whose value is the path text ({"added": ...}, {"removed": ...}).
json::Json single_member(std::string_view key, std::string value) {
  json::Json out = json::Json::object();
  json::set_member(out, key, std::move(value));
  return out;
}

// Creates the folder and its missing parents; 500 with the system's text when that fails.
std::expected<void, ApiError> create_folder(const stdfs::path& path) {
  // The error_code overload reports failure without throwing. A folder that already exists is no
  // error, so the call can be repeated.
  std::error_code ec;
  stdfs::create_directories(path, ec);
  if (ec) return std::unexpected(ApiError{500, ec.message()});
  return {};
}

// 400 with the refusal's text, naming the path as the request gave it.
ApiError refused(roots::WorkspaceRefusal why, std::string_view given) {
  return ApiError{400, roots::refusal_text(why, text::to_utf8_lossy(given))};
}

// Gives a library settings failure the 500 status; path refusals are sorted out before this step
// and carry their own status.
std::expected<void, ApiError> settings_step(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(ApiError{500, std::move(done.error())});
  return {};
}

// Decodes the body and runs `work(body)` on the blocking-work pool.
template <class Body, class Work>
boost::asio::awaitable<web_server::Response> with_body(web_server::Request& request, Work work) {
  // A body that does not decode is answered here, before any work is queued, so a malformed
  // request cannot reach the settings.
  auto body = decode_json_body<Body>(request);
  if (!body) co_return failure_answer(body.error());
  // The job owns both the callable and the decoded body, because it runs on another thread while
  // this coroutine is suspended. Work gets the body by reference and must not keep it after
  // returning.
  auto job = [work = std::move(work), body = std::move(*body)]() mutable { return work(body); };
  co_return answer(co_await run_blocking(std::move(job)));
}

}  // namespace

boost::asio::awaitable<web_server::Response> list_workspaces(
    const web_server::WebServerState& /*state*/, web_server::Request& /*request*/) {
  auto job = [] { return current_list(); };
  co_return answer(co_await run_blocking(std::move(job)));
}

boost::asio::awaitable<web_server::Response> add_workspace(
    const web_server::WebServerState& /*state*/, web_server::Request& request) {
  co_return co_await with_body<WorkspacePathBody>(
      request, [](const WorkspacePathBody& body) -> std::expected<json::Json, ApiError> {
        // The path that passed the check is used from here on, for the settings and for the
        // answer; the request's own text serves only in the refusal.
        auto path = roots::registrable_workspace(stdfs::path(body.path));
        if (!path) return std::unexpected(refused(path.error(), body.path));
        if (auto done = settings_step(roots::add_workspace(*path)); !done) {
          return std::unexpected(done.error());
        }
        return single_member("added", text::path_display(*path));
      });
}

boost::asio::awaitable<web_server::Response> create_workspace(
    const web_server::WebServerState& /*state*/, web_server::Request& request) {
  co_return co_await with_body<CreateWorkspaceBody>(
      request,
      [](const CreateWorkspaceBody& body) -> std::expected<WorkspaceCreateResponse, ApiError> {
        auto name = roots::validate_name(body.name);
        if (!name) {
          return std::unexpected(
              ApiError{static_cast<unsigned>(name.error().status), name.error().text});
        }
        // The settings are read for the default workspace, which is the parent of the new folder.
        // With the name "  demo ", the checked name "demo" gives <default>/demo.
        auto document = config::read_settings_value();
        if (!document) return std::unexpected(ApiError{500, std::move(document.error())});
        const config::WorkspaceSettings settings = config::workspace_settings(*document);
        const stdfs::path path = settings.default_workspace / *name;
        std::error_code ec;
        // An existing directory passes and is then registered like a new one; only another kind of
        // file is refused. If the existence check itself fails it gives false, and create_folder
        // below meets and reports the problem.
        if (stdfs::exists(path, ec) && !stdfs::is_directory(path, ec)) {
          return std::unexpected(
              ApiError{400, "Path exists but is not a directory: " + text::path_display(path)});
        }
        if (auto made = create_folder(path); !made) return std::unexpected(made.error());
        // The folder is made before it is registered, so a failed creation leaves no entry for it
        // in the settings. If registering fails instead, the folder remains on disk.
        if (auto done = settings_step(roots::add_workspace(path)); !done) {
          return std::unexpected(done.error());
        }
        auto list = current_list();
        if (!list) return std::unexpected(list.error());
        WorkspaceCreateResponse out;
        // The single entry is built from the default read before the change, while the list and
        // default_workspace come from the reading after it.
        out.workspace = item_of(
            roots::workspace_entry(path, settings.default_workspace, config::workspaces_dir()));
        out.workspaces = std::move(list->workspaces);
        out.default_workspace = std::move(list->default_workspace);
        return out;
      });
}

boost::asio::awaitable<web_server::Response> remove_workspace(
    const web_server::WebServerState& /*state*/, web_server::Request& request) {
  co_return co_await with_body<WorkspacePathBody>(
      request, [](const WorkspacePathBody& body) -> std::expected<json::Json, ApiError> {
        const stdfs::path path(body.path);
        auto removed = roots::remove_workspace(path);
        if (!removed) {
          // The library picks the status as well as the text, so an unregistered path can be a 404
          // and a protected folder a 400.
          roots::HttpFailure failure = roots::remove_error_text(removed.error(), path);
          return std::unexpected(
              ApiError{static_cast<unsigned>(failure.status), std::move(failure.text)});
        }
        // Echoes the path as the request spelled it, unlike add_workspace, which answers with the
        // checked path.
        return single_member("removed", body.path);
      });
}

boost::asio::awaitable<web_server::Response> order_workspaces(
    const web_server::WebServerState& /*state*/, web_server::Request& request) {
  co_return co_await with_body<WorkspaceOrderBody>(
      request, [](const WorkspaceOrderBody& body) -> std::expected<WorkspacesResponse, ApiError> {
        std::vector<stdfs::path> wanted(body.paths.begin(), body.paths.end());
        if (auto done = settings_step(roots::reorder_workspaces(wanted)); !done) {
          return std::unexpected(done.error());
        }
        return current_list();
      });
}

boost::asio::awaitable<web_server::Response> set_default_workspace(
    const web_server::WebServerState& /*state*/, web_server::Request& request) {
  co_return co_await with_body<WorkspacePathBody>(
      request, [](const WorkspacePathBody& body) -> std::expected<WorkspacesResponse, ApiError> {
        auto path = roots::default_workspace_folder(stdfs::path(body.path));
        if (!path) {
          // The error has two forms: a refusal of the path is the client's fault and gives 400,
          // and without one the system's text is sent with 500.
          if (path.error().refusal)
            return std::unexpected(refused(*path.error().refusal, body.path));
          return std::unexpected(ApiError{500, std::move(path.error().system_error)});
        }
        if (auto done = settings_step(roots::set_default_workspace(*path)); !done) {
          return std::unexpected(done.error());
        }
        return current_list();
      });
}

}  // namespace qb::server::api::workspaces
