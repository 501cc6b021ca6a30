// The preview listeners on real loopback ports, reached with curl: share links and their access
// codes (throttled wrong guesses, GET and HEAD only), the owner's ticket trade, the proxy
// listener's selection cookie, and a pages listener that serves nothing of the API.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <map>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/json/json.h"
#include "core/previews/store.h"
#include "core/rt/runtime.h"
#include "core/testing/node_server.h"
#include "server/preview/router.h"
#include "server/preview/server_select.h"
#include "server/preview/site.h"
#include "server/web_server/listener.h"
#include "tests/integration/process_util.h"

namespace qb::testing {
namespace {

using namespace std::chrono_literals;

struct CurlAnswer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One curl run: "-s -i" with the given arguments (and a line feed after the body); the status
// line, headers and body it printed.
CurlAnswer curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/curl", "-s", "-i", "--max-time", "20", "-w", "\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv);
  CurlAnswer out;
  bool in_body = false;
  while (auto line = child.read_line(30s)) {
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (in_body) {
      out.body += *line + "\n";
    } else if (out.status == 0 && line->starts_with("HTTP/")) {
      out.status = std::stoi(line->substr(line->find(' ') + 1, 3));
    } else if (line->empty()) {
      in_body = true;
    } else if (const auto colon = line->find(':'); colon != std::string::npos) {
      std::string name = line->substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers.emplace(name, line->substr(line->find_first_not_of(' ', colon + 1)));
    }
  }
  EXPECT_EQ(child.wait(), 0) << "curl failed";
  return out;
}

class PreviewListenersTest : public ::testing::Test {
 protected:
  explicit PreviewListenersTest(bool real_proxy = false) {
    pages_ = *runtime_.block_on(server::web_server::Listener::bind(runtime_.executor(), 0));
    proxy_ = *runtime_.block_on(server::web_server::Listener::bind(runtime_.executor(), 0));
    server::preview::PreviewSite site;
    site.tokens.api_token = std::string(64, 'a');
    site.origins = {1, pages_->port(), proxy_->port()};
    site.registry = &registry_;
    site.tickets = &tickets_;
    site.now = [this] { return now_.load(); };
    forwarder_.forward =
        [](const server::preview::ServerPreviewSelection& s,
           server::web_server::Request& r) -> boost::asio::awaitable<server::web_server::Response> {
      co_return server::web_server::text_response(
          200, std::string(s.shared ? "shared " : "owner ") + r.target);
    };
    if (real_proxy) {
      forwarder_ = server::preview::dev_server_forwarder(
          std::make_shared<server::preview::proxy::PreviewProxy>());
    }
    pages_->attach(server::preview::make_pages_router(site));
    proxy_->attach(server::preview::make_proxy_router(site, forwarder_));
  }
  ~PreviewListenersTest() override {
    runtime_.block_on([this]() -> boost::asio::awaitable<void> {
      pages_->close();
      proxy_->close();
      co_return;
    }());
    runtime_.stop();
  }

  std::string pages_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(pages_->port()) + path;
  }
  std::string proxy_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(proxy_->port()) + path;
  }

  std::atomic<previews::Instant> now_{previews::Instant{} + 1h};
  previews::PreviewRegistry registry_{
      previews::RegistryHooks{.now = [this] { return now_.load(); },
                              .wall_now = [] { return previews::WallTime{} + 1h; },
                              .kill_port = [](std::uint16_t) {},
                              .persist_ports = [](const std::vector<std::uint16_t>&) {}}};
  server::preview::TicketStore tickets_;
  rt::Runtime runtime_;
  // After the runtime: the dev-server proxy's pooled connections close on its io_context.
  server::preview::ProxyForwarder forwarder_;
  std::shared_ptr<server::web_server::Listener> pages_;
  std::shared_ptr<server::web_server::Listener> proxy_;
};

TEST_F(PreviewListenersTest, AShareLinkAsksForTheCodeThrottlesGuessesAndServesOnlyReads) {
  const auto reg =
      *registry_.register_preview("/ws/:port:5173", "/ws", "App", previews::ServerTarget{5173});
  const std::string link = pages_url("/qb/preview/s/" + reg.share_id);

  const auto first = curl({link});
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("Enter access code"), std::string::npos);
  EXPECT_EQ(first.header("cache-control"), "no-store");
  EXPECT_EQ(curl({"-I", link}).status, 200);
  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    const auto refused = curl({"-X", method, link});
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.header("allow"), "GET,HEAD,POST") << method;
  }

  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(curl({"--data-urlencode", "code=000000", link}).status, 401) << i;
  }
  const auto throttled = curl({"--data-urlencode", "code=" + reg.share_code, link});
  EXPECT_EQ(throttled.status, 429);
  const int wait = std::stoi(throttled.header("retry-after"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 6);
  now_ = now_.load() + 6s;

  // A browser's road: the right code (with the spaces a paste brings), the redirect, the cookie.
  const auto jar =
      std::filesystem::temp_directory_path() / ("qb-share-jar-" + std::to_string(::getpid()));
  const auto granted =
      curl({"-c", jar.string(), "--data-urlencode", "code= " + reg.share_code + " ", link});
  EXPECT_EQ(granted.status, 303);
  EXPECT_EQ(granted.header("location"), "/qb/preview/s/" + reg.share_id);
  const auto shown = curl({"-b", jar.string(), "-c", jar.string(), link});
  std::filesystem::remove(jar);
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find("<iframe src=\"" + proxy_url("/") + "\""), std::string::npos)
      << shown.body;
  const auto selection = shown.header("set-cookie");
  ASSERT_TRUE(selection.starts_with("qb_preview_server=share:")) << selection;

  // The proxy's origin takes the share-form selection: reads only.
  const std::string cookie = selection.substr(0, selection.find(';'));
  const auto read = curl({"-b", cookie, proxy_url("/index.html?x=1")});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "shared /index.html?x=1\n");
  EXPECT_EQ(curl({"-b", cookie, "-X", "POST", proxy_url("/api")}).status, 405);
  const auto none = curl({proxy_url("/")});
  EXPECT_EQ(none.status, 307);
}

TEST_F(PreviewListenersTest, ThePagesOriginServesNoApiAndTradesTickets) {
  const auto reg =
      *registry_.register_preview("/ws/:port:5173", "/ws", "App", previews::ServerTarget{5173});
  const std::string bearer = "Authorization: Bearer " + std::string(64, 'a');
  for (const char* path : {"/qb/api/service/info", "/qb/api/settings", "/qb/mcp", "/qb/ws/chat",
                           "/qb/bridge/v1/models", "/qb/local-api/v1/models", "/", "/qb/"}) {
    EXPECT_EQ(curl({"-H", bearer, pages_url(path)}).status, 404) << path;
  }
  const std::string bootstrap = pages_url("/qb/preview/u/" + reg.slug + "/bootstrap");
  EXPECT_EQ(curl({bootstrap}).status, 401);  // an address on this machine is nobody's
  const auto ticket = tickets_.issue();
  const auto traded = curl({bootstrap + "?ticket=" + *ticket});
  EXPECT_EQ(traded.status, 302);
  EXPECT_EQ(traded.header("location"), "/qb/preview/u/" + reg.slug + "/bootstrap");
  const std::string session =
      traded.header("set-cookie").substr(0, traded.header("set-cookie").find(';'));
  ASSERT_TRUE(session.starts_with("qb_owner=")) << session;
  EXPECT_EQ(curl({"-b", session, bootstrap}).status, 200);
  // A page of the proxy's origin cannot use the session.
  EXPECT_EQ(curl({"-b", session, "-H", "Origin: " + proxy_url(""), bootstrap}).status, 403);
  EXPECT_TRUE(curl({bootstrap + "?ticket=" + *ticket}).header("set-cookie").empty());
}

// The head of a request with a large body, sent alone; what the listener answers within two
// seconds, before any of the body arrives (empty when it waits for the body).
std::string answer_to_head_alone(std::uint16_t port, const std::string& head) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(head));
  pollfd ready{socket.native_handle(), POLLIN, 0};
  if (::poll(&ready, 1, 2000) <= 0) return "";
  std::string out(256, '\0');
  const auto n = ::recv(socket.native_handle(), out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

TEST_F(PreviewListenersTest, AnUploadThatIsNotTheOwnersIsRefusedBeforeItsBody) {
  const auto reg =
      *registry_.register_preview("/ws/:port:5173", "/ws", "App", previews::ServerTarget{5173});
  const auto head = [&](const std::string& extra) {
    return "POST /qb/preview/u/" + reg.slug +
           "/chat/uploads HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(pages_->port()) + "\r\n" +
           extra + "Content-Type: application/octet-stream\r\nContent-Length: 60000000\r\n\r\n";
  };
  EXPECT_TRUE(answer_to_head_alone(pages_->port(), head("")).starts_with("HTTP/1.1 401"));
  // The owner's upload from the pages' origin is read: nothing is answered before its body.
  const std::string owner =
      "Authorization: Bearer " + std::string(64, 'a') + "\r\nOrigin: " + pages_url("") + "\r\n";
  EXPECT_EQ(answer_to_head_alone(pages_->port(), head(owner)), "");
}

// The same listeners with the real dev-server proxy in front of a node dev server.
class PreviewDevServerTest : public PreviewListenersTest {
 protected:
  PreviewDevServerTest() : PreviewListenersTest(true) {}
  NodeServer dev_{std::filesystem::path(QB_TESTS_DIR) / "integration/preview_dev_server.mjs"};
};

TEST_F(PreviewDevServerTest, ADevServerIsPreviewedOnTheProxysOriginOnly) {
  const auto reg = *registry_.register_preview("/ws/:port:" + std::to_string(dev_.port()), "/ws",
                                               "App", previews::ServerTarget{dev_.port()});
  // The owner through a tunnel: the content route selects the dev server for the proxy.
  const auto ticket = tickets_.issue();
  const auto traded = curl({pages_url("/qb/preview/u/" + reg.slug + "/content?ticket=" + *ticket)});
  const std::string session =
      traded.header("set-cookie").substr(0, traded.header("set-cookie").find(';'));
  const auto selected = curl({"-b", session, "-H", "X-Forwarded-For: 203.0.113.9",
                              pages_url("/qb/preview/u/" + reg.slug + "/content")});
  ASSERT_EQ(selected.status, 302);
  EXPECT_EQ(selected.header("location"), proxy_url("/"));
  const std::string owner =
      selected.header("set-cookie").substr(0, selected.header("set-cookie").find(';'));

  // Owner mode: any method reaches the dev server, the program's cookies and token do not.
  const auto echoed = curl({"-b", owner + "; " + session + "; app=1", "-H",
                            "Authorization: Bearer " + std::string(64, 'a'), "--data", "hi",
                            proxy_url("/echo?q=1")});
  ASSERT_EQ(echoed.status, 200) << echoed.body;
  const auto seen = json::Json::parse(echoed.body);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["url"], "/echo?q=1");
  EXPECT_EQ(seen["length"], 2);
  const std::string headers = seen["headers"].dump();
  EXPECT_EQ(headers.find("qb_"), std::string::npos) << headers;
  EXPECT_EQ(headers.find(std::string(64, 'a')), std::string::npos);
  EXPECT_NE(headers.find("app=1"), std::string::npos) << headers;
  // The dev server cannot set the program's cookies.
  const auto small = curl({"-b", owner, proxy_url("/small")});
  EXPECT_EQ(small.body, "hello\n");
  for (auto [it, end] = small.headers.equal_range("set-cookie"); it != end; ++it)
    EXPECT_FALSE(it->second.starts_with("qb_")) << it->second;
  EXPECT_EQ(small.header("cache-control"), "no-store");

  // The pages' origin never forwards to the dev server.
  EXPECT_EQ(curl({"-b", owner, pages_url("/small")}).status, 404);
}

}  // namespace
}  // namespace qb::testing
