// Chat socket dispatch: a message frame sent by a chat client until the thread's agent host is
// asked to run the prompt (where the ACP host writes "session/prompt"), over in-memory websockets
// and the daemon's real road: the chat socket's frame loop (agent choice, host step, submit), the
// web channel manager, the ingress event queue and loop, the prompt ingress and its lane, the
// route's host start (warm) and the thread runtime. The agent host is an in-process fake that
// notes the moment each prompt reaches it and answers at once, so no agent process start-up or
// pipe enters the figures.
//
// Measured:
//   - warm dispatch: one socket, one message at a time, each after the previous turn ended
//     (p50, p99 in microseconds);
//   - `sockets` sockets at once: every socket sends one message at the same moment; the
//     dispatch time of each (p50, p99) and the time until the last prompt arrived, per round.
//
//   chat_dispatch_bench [sockets messages rounds]     (default 100 500 20)

#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/immediate_host.h"
#include "core/channels/monitor/start_ingress.h"
#include "core/channels/transport_websocket/web_runtime.h"
#include "core/log/setup.h"
#include "core/rt/runtime.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "core/workspace/manager/manager.h"
#include "server/web_server/memory_socket.h"
#include "server/ws/chat.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using qb::json::Json;
namespace web_server = qb::server::web_server;
namespace websocket = qb::channels::transport_websocket;

// Where each prompt's arrival is told: the prompt's text and the moment it reached the host.
struct Arrival {
  std::string text;
  Clock::time_point at;
};
qb::rt::UnboundedSender<Arrival>* g_arrivals = nullptr;

struct Client {
  std::shared_ptr<web_server::WebSocket> socket;
  qb::rt::JoinHandle<void> session;
};

// Reads frames until the route's turn has ended; false when the socket closed.
asio::awaitable<bool> until_turn_end(web_server::WebSocket& socket) {
  for (;;) {
    auto frame = co_await socket.receive();
    if (!frame) co_return false;
    if (frame->data.find(R"("kind":"turn_status","active":false)") != std::string::npos)
      co_return true;
  }
}

std::string message(const std::string& text) {
  return qb::json::to_compact(Json{{"type", "message"}, {"text", text}});
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t socket_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const std::size_t messages = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500;
  const std::size_t rounds = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20;

  const qb::testing::TempDir dir("chat-dispatch-bench");
  const qb::testing::ScopedEnv data_dir("QUILLBAY_DATA_DIR", dir.dir("data").string());
  qb::testing::write_file(dir / "data" / "settings.json",
                          R"({"enabled_agents": ["codex"], "default_agent": "codex"})");
  qb::log::install(*qb::log::Filter::parse("warn"),
                   {std::make_shared<spdlog::sinks::stderr_sink_mt>()});

  auto [arrival_sender, arrivals] = qb::rt::unbounded_channel<Arrival>();
  g_arrivals = &arrival_sender;
  int status = 0;
  {
    qb::rt::Runtime rt(4);
    qb::workspace::manager::ManagerOptions options;
    // The agent notes the moment each prompt reaches it.
    options.hosts = [] {
      return std::make_shared<qb::bench::ImmediateHost>([](const Json& content) {
        const auto at = Clock::now();
        (void)g_arrivals->send(Arrival{content.at(0).value("text", ""), at});
      });
    };
    auto manager = qb::workspace::manager::WorkspaceManager::create(rt.executor(), options);
    auto startup = qb::channels::monitor::start_ingress(rt.executor(), manager);
    auto ingress_loop = rt.spawn(qb::channels::monitor::run_ingress_loop(
        std::move(startup.ingress_events), startup.ingress));
    websocket::WebChannels web = websocket::start_web_channels(rt.executor(), startup.plugin_host);
    auto transport = rt.spawn(websocket::run_transport(std::move(web.outputs), web.manager));
    web_server::WebServerState state;
    state.port = 12358;
    state.channels = std::make_shared<web_server::ChannelsRuntime>(web_server::ChannelsRuntime{
        startup.plugin_host, manager, startup.ingress, startup.monitor});
    state.web_channels = std::make_shared<websocket::WebChannelManager>(web.manager);

    std::vector<Client> clients;
    const auto open0 = Clock::now();
    for (std::size_t i = 0; i < socket_count; ++i) {
      auto [server_side, client_side] = web_server::memory_socket_pair();
      web_server::Request request;
      request.path = "/ws/chat";
      request.query = "chat_id=bench-" + std::to_string(i);
      auto answer = rt.block_on(qb::server::ws::chat::ws_upgrade(state, request));
      auto& session = std::get<web_server::WsSession>(answer);
      clients.push_back({client_side, rt.spawn(session.run(server_side))});
      if (!rt.block_on(client_side->receive())) return 1;  // the config frame
    }
    const double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - open0).count();

    // Every route gets its thread, host and session once.
    for (auto& c : clients) {
      rt.block_on(c.socket->send(web_server::WsMessage{false, message("warm-up")}));
      if (!rt.block_on(until_turn_end(*c.socket))) return 1;
    }
    while (arrivals.try_recv()) {
    }

    // Warm dispatch, one message at a time.
    std::vector<double> warm;
    for (std::size_t m = 0; m < messages; ++m) {
      const std::string text = "m" + std::to_string(m);
      const auto t0 = Clock::now();
      rt.block_on(clients[0].socket->send(web_server::WsMessage{false, message(text)}));
      auto got = rt.block_on(arrivals.recv());
      if (!got || got->text != text) return 1;
      warm.push_back(std::chrono::duration<double, std::micro>(got->at - t0).count());
      if (!rt.block_on(until_turn_end(*clients[0].socket))) return 1;
    }

    // Every socket at once.
    std::vector<double> each;
    std::vector<double> last;
    for (std::size_t r = 0; r < rounds; ++r) {
      std::map<std::string, Clock::time_point> sent;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string text = "r" + std::to_string(r) + "-" + std::to_string(i);
        sent[text] = Clock::now();
        rt.block_on(clients[i].socket->send(web_server::WsMessage{false, message(text)}));
      }
      const auto first_sent = sent.begin()->second;
      Clock::time_point latest = first_sent;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        auto got = rt.block_on(arrivals.recv());
        if (!got || !sent.contains(got->text)) return 1;
        each.push_back(
            std::chrono::duration<double, std::micro>(got->at - sent[got->text]).count());
        latest = std::max(latest, got->at);
      }
      last.push_back(std::chrono::duration<double, std::milli>(latest - first_sent).count());
      for (auto& c : clients)
        if (!rt.block_on(until_turn_end(*c.socket))) return 1;
    }

    std::printf("chat dispatch over in-memory websockets (%zu sockets)\n", clients.size());
    std::printf("  %zu sockets opened (config frame received) in %.1f ms\n", clients.size(),
                open_ms);
    std::printf("  warm dispatch, one socket, %zu messages: p50 %.1f us, p99 %.1f us\n", messages,
                qb::bench::percentile(warm, 0.5), qb::bench::percentile(warm, 0.99));
    std::printf(
        "  %zu sockets at once, %zu rounds: dispatch p50 %.1f us, p99 %.1f us; "
        "last prompt arrived after %.2f ms (median round)\n",
        clients.size(), rounds, qb::bench::percentile(each, 0.5), qb::bench::percentile(each, 0.99),
        qb::bench::percentile(last, 0.5));

    for (auto& c : clients) rt.block_on(c.socket->close());
    for (auto& c : clients)
      (void)rt.block_on(qb::rt::with_timeout(std::chrono::seconds(10), c.session.join()));
    rt.block_on(qb::channels::monitor::stop_channels(startup));
    transport.abort();
    ingress_loop.abort();
    rt.stop();
  }
  g_arrivals = nullptr;
  return status;
}
