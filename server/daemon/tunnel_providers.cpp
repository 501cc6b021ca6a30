/*
 * Starts a tunnel program as a child process and reports the public URL under which it is reached.
 * start_tunnel picks the provider; each child provider looks up its catalog entry, builds a
 * command and spawns it. For localtunnel and Tailscale the URL is read from the child's output
 * line by line, while for cloudflared it comes from the configured hostname. A child is handed to
 * the registry only once its URL is known, and a piped output then goes on being drained in a task
 * of its own. Each failure comes back as text.
 */
#include "server/daemon/tunnel_providers.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/log/log.h"
#include "core/plugins/registry.h"
#include "core/process/env/env.h"
#include "core/process/env/npm.h"
#include "core/rt/blocking.h"
#include "core/rt/task.h"
#include "core/text/unicode.h"
#include "core/tunnels/provider_urls.h"

namespace qb::server::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadBuffer = 8192;

using Started = std::expected<tunnels::TunnelStart, std::string>;

// Null when the catalog has no such entry; the start functions turn that into their error text.
const resources::TunnelDef* find_def(std::string_view id) {
  for (const auto& def : resources::tunnel_defs()) {
    if (def.id == id) return &def;
  }
  return nullptr;
}

std::string spawn_error(std::string_view program, const resources::TunnelDef& def,
                        std::string_view default_hint, const std::error_code& cause) {
  // The catalog's hint for this platform comes before the caller's default. With the default, a
  // missing npx reads "Failed to spawn npx (is Node/npx installed?): " and then the system's
  // message.
  const std::string hint = def.platform_string().value_or(std::string(default_hint));
  return "Failed to spawn " + std::string(program) + " (" + hint + "): " + cause.message();
}

std::vector<std::pair<std::string, std::string>> env_pairs(const process::env::EnvMap& env) {
  std::vector<std::pair<std::string, std::string>> pairs(env.begin(), env.end());
  // Sorting makes the result independent of the order in which the map yields its entries.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// Reads lines of a child's output; none at the end of the output, the error text on a failure.
class LineReader {
 public:
  explicit LineReader(process::Pipe pipe) : pipe_(std::move(pipe)) {}

  asio::any_io_executor executor() { return pipe_.get_executor(); }

  // Bytes past the first line break stay in buffer_ for later calls. If one read brings "a\r\nb"
  // and the output then ends, the calls yield "a", then "b", then none.
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() {
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        // Only one carriage return is dropped, so that "\r\n" and "\n" endings give the same line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      char chunk[kReadBuffer];
      auto [ec, n] =
          co_await pipe_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        if (buffer_.empty()) co_return std::nullopt;
        // A last line without a line break still counts. The exchange leaves the buffer empty, so
        // the next call meets the end again and returns none.
        co_return std::exchange(buffer_, std::string());
      }
      if (ec) co_return std::unexpected(ec.message());
      buffer_.append(chunk, n);
    }
  }

  // Reads and drops everything up to the end of the output, so that the child never stalls on a
  // full pipe nor meets a closed one.
  static asio::awaitable<void> drain(std::shared_ptr<LineReader> reader) {
    // The shared pointer is a by-value parameter, so the coroutine itself keeps the reader and its
    // pipe alive after the start that made them has returned.
    for (;;) {
      char chunk[kReadBuffer];
      auto [ec, n] = co_await reader->pipe_.async_read_some(asio::buffer(chunk),
                                                            asio::as_tuple(asio::use_awaitable));
      (void)n;
      // The end of the output arrives as an error code too, so this one test covers both the
      // normal end and a failed read.
      if (ec) co_return;
    }
  }

 private:
  process::Pipe pipe_;
  std::string buffer_;
};

// Registers a child that has reported its URL and keeps its output drained until it ends.
tunnels::TunnelStart registered(process::Child child, std::shared_ptr<LineReader> reader,
                                std::string_view label, std::string url,
                                process::ChildRegistry& registry, std::string_view target) {
  // Read before the child is moved into the registry; afterwards this object no longer stands for
  // the process.
  const auto pid = child.id();
  const auto id = registry.register_child(process::ChildKind::Tunnel, label, std::move(child));
  log::write(log::Level::Info, target, "tunnel started",
             {{"kind", "tunnel"},
              {"label", std::string(label)},
              {"pid", pid ? std::to_string(*pid) : std::string()},
              {"event", "started"},
              {"url", url}});
  if (reader) {
    // Taken in a statement of its own: the order in which call arguments are evaluated is not
    // fixed, so inside the call below the reader could already have been moved from.
    const auto ex = reader->executor();
    (void)rt::spawn(ex, LineReader::drain(std::move(reader)));
  }
  return tunnels::TunnelStart{id, std::move(url)};
}

// A provider program started with its standard output piped to a line reader.
struct ReadChild {
  process::Child child;
  std::shared_ptr<LineReader> reader;
};

// Spawns `command` in the children's environment with its output piped; the errors name
// `label`'s program with the catalog's hint.
asio::awaitable<std::expected<ReadChild, std::string>> spawn_reading(
    process::Command command, const resources::TunnelDef& def, std::string_view label,
    std::string_view default_hint) {
  // The environment is computed on a blocking thread so that the executor's other work goes on
  // meanwhile. It replaces whatever the command held in env before.
  command.env = env_pairs(co_await rt::spawn_blocking([] { return process::env::child_path(); }));
  command.out = process::Stdio::Piped;
  const auto ex = co_await asio::this_coro::executor;
  auto child = process::Child::spawn(ex, command);
  if (!child)
    co_return std::unexpected(spawn_error(command.program, def, default_hint, child.error()));
  // The pipe is taken out of the child first, because the two then part: the child goes to the
  // registry, the reader to the draining task.
  auto out = child->take_stdout();
  if (!out) co_return std::unexpected(std::string(label) + " stdout not captured");
  auto reader = std::make_shared<LineReader>(std::move(*out));
  co_return ReadChild{std::move(*child), std::move(reader)};
}

asio::awaitable<Started> start_cloudflare(std::shared_ptr<const config::Settings> settings,
                                          process::ChildRegistry& registry) {
  const auto* def = find_def("cloudflare");
  if (def == nullptr)
    co_return std::unexpected(std::string("cloudflare tunnel not in tunnels.json"));
  auto env = co_await rt::spawn_blocking([] { return process::env::child_path(); });
  // Success here also means that the hostname is set and not blank, which the dereference of the
  // hostname below relies on.
  auto command = cloudflare_command(*settings, *def, env, plugins::plugins_dir());
  if (!command) co_return std::unexpected(std::move(command.error()));
  const auto ex = co_await asio::this_coro::executor;
  auto child = process::Child::spawn(ex, *command);
  if (!child)
    co_return std::unexpected(
        spawn_error(def->program.value_or("cloudflared"), *def, "is it installed?", child.error()));
  // There is no reader because the command sends standard output to null. The start succeeds as
  // soon as the process is spawned; it does not wait for the tunnel to connect.
  co_return registered(std::move(*child), nullptr, "cloudflare",
                       tunnels::cloudflare_public_url(*settings->cloudflare.hostname), registry,
                       "common::tunnels::providers::cloudflare");
}

asio::awaitable<Started> start_localtunnel(std::shared_ptr<const config::Settings> settings,
                                           std::uint16_t port, process::ChildRegistry& registry) {
  const auto* def = find_def("localtunnel");
  if (def == nullptr) co_return std::unexpected(std::string("localtunnel not in tunnels.json"));
  process::Command command;
  // In this mode the client's script is looked up in the plugin folder and run by node; otherwise
  // the catalog's program is run, or npx by default.
  if (settings->toolchain_mode) {
    if (!def->dependency_id)
      co_return std::unexpected(std::string("localtunnel managed dependency is not configured"));
    // The job owns its folder (it runs on even when this task is aborted), and is named before
    // it is awaited: g++ 12 destroys an owning capture of a lambda made inside co_await twice.
    auto job = [dir = plugins::plugin_dir(*def->dependency_id)] {
      return process::env::resolve_package_bin(dir, "lt");
    };
    auto entry = co_await rt::spawn_blocking(std::move(job));
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    command.program = "node";
    command.args = {entry->string(), "--port"};
  } else {
    command.program = def->program.value_or("npx");
    command.args = def->args.value_or(std::vector<std::string>{"localtunnel", "--port"});
  }
  // The port completes the "--port" that ends the argument list, as in "npx localtunnel --port
  // 8080". Arguments given by the catalog must likewise end where a port can follow.
  command.args.push_back(std::to_string(port));
  command.err = process::Stdio::Null;  // never read: nothing may fill a pipe nobody drains
  auto started =
      co_await spawn_reading(std::move(command), *def, "localtunnel", "is Node/npx installed?");
  if (!started) co_return std::unexpected(std::move(started.error()));
  // These names refer into `started`, which outlives the loop; both parts are moved out only when
  // the URL is found.
  auto& [child, reader] = *started;
  for (;;) {
    auto line = co_await reader->next();
    if (!line) co_return std::unexpected("Reading localtunnel stdout: " + line.error());
    // The reader's end of output: without a URL by now, none can follow.
    if (!*line)
      co_return std::unexpected(std::string("localtunnel closed stdout before printing URL"));
    if (auto url = tunnels::localtunnel_url(**line)) {
      co_return registered(std::move(child), std::move(reader), "localtunnel", std::move(*url),
                           registry, "common::tunnels::providers::localtunnel");
    }
  }
}

asio::awaitable<Started> start_tailscale(tunnels::ApprovalCallback on_approval, std::uint16_t port,
                                         process::ChildRegistry& registry) {
  constexpr std::string_view kTarget = "common::tunnels::providers::tailscale";
  const auto* def = find_def("tailscale");
  if (def == nullptr) co_return std::unexpected(std::string("tailscale not in tunnels.json"));
  process::Command command;
  command.program = def->program.value_or("tailscale");
  command.args = def->args.value_or(std::vector<std::string>{"funnel", "--yes"});
  // The local address goes last, after the catalog's or the default arguments.
  command.args.push_back("http://127.0.0.1:" + std::to_string(port));
  command.err = process::Stdio::Inherit;
  auto started =
      co_await spawn_reading(std::move(command), *def, "tailscale", "is Tailscale installed?");
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto& [child, reader] = *started;
  for (;;) {
    auto line = co_await reader->next();
    if (!line) co_return std::unexpected("Reading tailscale stdout: " + line.error());
    if (!*line) {
      // The output has ended, so the exit status is awaited to let the error say how the program
      // ended.
      auto exit = co_await child.wait();
      if (!exit) co_return std::unexpected(exit.error().message());
      co_return std::unexpected("tailscale funnel exited before reporting its public URL (" +
                                exit->text() + ")");
    }
    // The public URL is tested before the approval link, and finding it ends the loop. An approval
    // link is passed on and reading continues, since the public URL has yet to come.
    if (auto url = tunnels::tailscale_public_url(**line)) {
      co_return registered(std::move(child), std::move(reader), "tailscale", std::move(*url),
                           registry, kTarget);
    }
    if (auto approval = tunnels::tailscale_approval_url(**line)) {
      // The callback may be empty; the approval line is then skipped without being logged.
      if (on_approval) on_approval(std::move(*approval));
    } else if (!text::trim_unicode_whitespace(**line).empty()) {
      log::write(log::Level::Info, kTarget, "tailscale funnel setup",
                 {{"provider", "tailscale"}, {"output", **line}});
    }
  }
}

}  // namespace

std::filesystem::path managed_binary_path(const std::filesystem::path& plugin_dir,
                                          std::string_view program, bool windows) {
  std::string name(program);
  // The comparison is case-sensitive: "a.exe" stays as it is, while "a.EXE" becomes "a.EXE.exe".
  if (windows && !name.ends_with(".exe")) name += ".exe";
  return plugin_dir / "bin" / name;
}

std::expected<process::Command, std::string> cloudflare_command(
    const config::Settings& settings, const resources::TunnelDef& def,
    const process::env::EnvMap& env, const std::filesystem::path& plugins_dir) {
  const auto& token = settings.cloudflare.tunnel_token;
  // The token is checked before the hostname, so with both missing the user is told about the
  // token. Only an empty token is refused; one made of blanks passes, unlike a blank hostname.
  if (!token || token->empty())
    return std::unexpected(std::string(
        "cloudflare token not set: set tunnel.cloudflare.tunnel_token in settings.json"));
  const auto& hostname = settings.cloudflare.hostname;
  if (!hostname || text::trim_unicode_whitespace(*hostname).empty())
    return std::unexpected(std::string(
        "cloudflare hostname not set: set tunnel.cloudflare.hostname in settings.json (e.g. "
        "quillbay.example.com)"));
  const std::string program = def.program.value_or("cloudflared");
  process::Command command;
  if (settings.toolchain_mode) {
    if (!def.dependency_id)
      return std::unexpected(std::string("cloudflare managed dependency is not configured"));
    command.program = managed_binary_path(plugins_dir / *def.dependency_id, program,
                                          resources::kBuildPlatform == resources::Platform::Windows)
                          .string();
  } else {
    command.program = program;
  }
  command.args = def.args.value_or(std::vector<std::string>{"tunnel", "run"});
  command.env = env_pairs(env);
  // Appended after the sort, so it stays the last entry. The token is kept out of the arguments
  // because process listings commonly show those.
  command.env.emplace_back("TUNNEL_TOKEN", *token);
  command.in = process::Stdio::Inherit;
  // Nothing reads this output, and a pipe that nobody drains would fill up and stall the child.
  command.out = process::Stdio::Null;
  command.err = process::Stdio::Inherit;
  return command;
}

asio::awaitable<std::expected<tunnels::TunnelStart, std::string>> start_tunnel(
    config::TunnelProvider kind, std::shared_ptr<const config::Settings> settings,
    tunnels::ApprovalCallback on_approval, std::uint16_t port,
    std::shared_ptr<process::ChildRegistry> registry) {
  // The provider coroutines take the registry by reference. Awaiting them here, rather than
  // returning them, keeps this frame and its shared pointer alive until they finish. The registry
  // must not be null for the three child providers.
  switch (kind) {
    case config::TunnelProvider::cloudflare:
      // The port is not passed on: the cloudflared command is built without it.
      co_return co_await start_cloudflare(std::move(settings), *registry);
    case config::TunnelProvider::localtunnel:
      co_return co_await start_localtunnel(std::move(settings), port, *registry);
    case config::TunnelProvider::tailscale:
      co_return co_await start_tailscale(std::move(on_approval), port, *registry);
    case config::TunnelProvider::ngrok:
      // A missing token is reported first; with a token set, the start still ends in the error
      // below.
      if (!settings->ngrok.auth_token || settings->ngrok.auth_token->empty())
        co_return std::unexpected(
            std::string("ngrok token not set: set tunnel.ngrok.auth_token in settings.json"));
      co_return std::unexpected(
          fmt::format("ngrok session connect: {}", tunnels::kNgrokUnavailable));
    case config::TunnelProvider::none:
      break;
  }
  // Reached for `none`, the one case that leaves the switch by break.
  co_return std::unexpected(std::string("Tunnel provider is 'none' — no tunnel to start"));
}

}  // namespace qb::server::daemon
