// What a browser sends the preview pages and the proxy's origin: the input is split at its first
// line feed into a request target and a Cookie header. The ticket is taken out of the target
// (what is left never names a ticket), the cookies are read, the selection cookie is checked
// against a registry with one server preview, and a share-code form body is submitted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/previews/store.h"
#include "fuzz/fuzz_support.h"
#include "server/preview/access.h"
#include "server/preview/server_select.h"
#include "server/web_server/pair.h"

namespace {

using namespace qb;

previews::PreviewRegistry& registry() {
  static previews::PreviewRegistry r{
      previews::RegistryHooks{.now = {},
                              .wall_now = {},
                              .kill_port = [](std::uint16_t) {},
                              .persist_ports = [](const std::vector<std::uint16_t>&) {}}};
  static const bool made = [] {
    return r.register_preview("/ws/:port:5173", "/ws", "App", previews::ServerTarget{5173})
        .has_value();
  }();
  fuzz::check(made, "the registry takes a preview");
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const std::string_view text = fuzz::as_text(data, size);
  const auto nl = text.find('\n');
  const std::string_view target = text.substr(0, nl);
  const std::string_view cookie = nl == std::string_view::npos ? "" : text.substr(nl + 1);

  const auto split = server::preview::split_ticket(target);
  fuzz::check(!server::preview::split_ticket(split.target).ticket,
              "a target without its tickets names none");
  fuzz::check(split.target.size() <= target.size(), "taking tickets out never adds bytes");

  server::web_server::Request request;
  request.target = std::string(target);
  request.headers.push_back({"Cookie", std::string(cookie)});
  for (std::string_view name : {"qb_owner", "qb_preview_server", "qb_preview_share_x"}) {
    if (auto value = server::web_server::request_cookie(request, name)) {
      const auto selected =
          server::preview::select_preview(registry(), *value, std::string(64, 'a'));
      fuzz::check(
          !selected || std::holds_alternative<previews::ServerTarget>(selected->entry.target),
          "only a server preview is ever selected");
    }
  }
  (void)server::preview::is_owner(request);
  (void)server::preview::loopback_host(request);
  (void)server::preview::login_redirect_here("http://127.0.0.1:1", request, "/preview/u/x");
  return 0;
}
