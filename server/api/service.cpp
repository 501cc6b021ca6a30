/*
 * Answers the two service endpoints with JSON built from the program version, the configured paths
 * and the server state. Both handlers take the service name from one constant and the version from
 * one call, so the two documents agree on them. Neither handler reads its request or awaits
 * anything.
 */
#include "server/api/service.h"

#include "core/config/paths.h"
#include "core/text/unicode.h"
#include "core/util/version.h"
#include "server/api/answers.h"
#include "server/api/responses.h"

namespace qb::server::api::service {

namespace {
constexpr std::string_view kServiceName = "quillbay-server";
// The version the service reports to its clients.
}  // namespace

boost::asio::awaitable<web_server::Response> health(const web_server::WebServerState& /*state*/,
                                                    web_server::Request& /*request*/) {
  co_return json_answer(ServiceHealthResponse{.ok = true,
                                              .service = std::string(kServiceName),
                                              .version = std::string(util::program_version())});
}

boost::asio::awaitable<web_server::Response> service_info(const web_server::WebServerState& state,
                                                          web_server::Request& /*request*/) {
  // Designated initialisers must follow the order in which the struct declares its members. The
  // service test pins the resulting key order too, so moving a member changes what clients see and
  // fails that test.
  ServiceInfoResponse info{
      .service = std::string(kServiceName),
      .version = std::string(util::program_version()),
      .port = state.port,
      .mode = "server",
      .auth_mode = "token",
      .data_dir = text::path_display(config::data_dir()),
      .settings_path = text::path_display(config::settings_path()),
      .web_dist_path = text::path_display(state.web_dist),
      .host_search_available = state.search_sources_enabled,
      .replace_provider_web_search = state.replace_provider_web_search,
  };
  co_return json_answer(info);
}

}  // namespace qb::server::api::service
