#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/channels/monitor/monitor_test_support.h"
#include "core/json/json.h"
#include "core/launch_sessions/listing.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"
#include "server/api/sessions.h"
#include "server/api/sessions_launch_info.h"

namespace qb::server::api::sessions {
namespace {

namespace fs = std::filesystem;
using launch_sessions::LaunchSessionEntry;
using web_server::Request;
using web_server::Response;

class LaunchSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has to exist before a test calls entry(), because fs::canonical fails on a path
    // that is not there.
    fs::create_directories(project_);
    for (const std::string agent : {"claude", "codex"}) {
      // The reader keeps `this` and looks at sessions_ when it is called, so a test can fill the
      // vector after SetUp has run. The same pointer is the reason TearDown unregisters both
      // readers: a reader that stayed registered would point at a destroyed fixture.
      launch_sessions::register_session_reader(
          agent, launch_sessions::SessionReader{
                     .sessions_for_workspace =
                         [this, agent](const fs::path& workspace, bool) {
                           std::vector<LaunchSessionEntry> out;
                           // Matches are returned in the order of sessions_, unsorted, so the
                           // order seen in an answer is the work of the code under test.
                           for (const auto& e : sessions_)
                             if (e.agent_id == agent && fs::path(e.workspace) == workspace)
                               out.push_back(e);
                           return out;
                         },
                     .sessions_for_workspaces = {},
                 });
    }
    auto started = ::qb::channels::monitor::start_test_channels(runtime_.executor());
    state_.channels = std::make_shared<web_server::ChannelsRuntime>(web_server::ChannelsRuntime{
        started.channels.plugin_host,
        workspace::manager::WorkspaceManager::create(runtime_.executor()), started.channels.ingress,
        started.channels.monitor});
  }
  void TearDown() override {
    launch_sessions::unregister_session_reader("claude");
    launch_sessions::unregister_session_reader("codex");
  }

  // The workspace is stored in canonical form because the reader compares paths by their text and
  // does not consult the disk. A temporary directory reached through a symbolic link would
  // otherwise differ from its resolved form.
  LaunchSessionEntry entry(std::string agent, std::string id, std::uint64_t updated) {
    return LaunchSessionEntry{.agent_id = agent,
                              .session_id = std::move(id),
                              .title = "t",
                              .workspace = fs::canonical(project_).string(),
                              .source = agent,
                              .profile_id = std::nullopt,
                              .updated_at = updated,
                              .archived = false};
  }

  Response post(std::string body) {
    Request request;
    request.method = web_server::Method::Post;
    request.body = std::move(body);
    request.headers.push_back({"Content-Type", "application/json"});
    return runtime_.block_on(launch_sessions_batch(state_, request));
  }

  Response list(std::string agent, std::string query) {
    Request request;
    request.params = {{"agent_id", std::move(agent)}};
    request.query = std::move(query);
    return runtime_.block_on(list_agent_launch_sessions(state_, request));
  }

  Response archive(bool on, std::string agent, std::string session) {
    Request request;
    request.method = web_server::Method::Post;
    request.params = {{"agent_id", std::move(agent)}, {"session_id", std::move(session)}};
    request.body = json::Json{{"workspace_path", project_.string()}}.dump();
    request.headers.push_back({"Content-Type", "application/json"});
    return runtime_.block_on(on ? archive_launch_session(state_, request)
                                : unarchive_launch_session(state_, request));
  }

  // The session ids of a listing answer, in order.
  static std::vector<std::string> ids(const Response& answer) {
    // EXPECT_EQ is needed here because ASSERT_EQ returns without a value, which a function
    // returning a vector cannot do. The body is therefore parsed even after a wrong status.
    EXPECT_EQ(answer.status, 200u) << answer.body;
    std::vector<std::string> out;
    for (const auto& item : json::Json::parse(answer.body)) out.push_back(item["session_id"]);
    return out;
  }

  // An empty list of paths stands for the project folder, so this helper cannot build a request
  // with no folders at all.
  std::string batch(const std::vector<std::string>& agents, std::vector<std::string> paths = {}) {
    if (paths.empty()) paths = {project_.string()};
    return json::Json{{"agent_ids", agents}, {"workspace_paths", paths}}.dump();
  }

  testing::TempDir data_{"launch-sessions"};
  // Members are built in this order and destroyed in reverse. The directory exists before the
  // variable names it, the variable is set before the runtime is made, and state_ is released
  // while the runtime its channels were started on still exists.
  testing::ScopedEnv env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  fs::path project_ = data_.path() / "project";
  std::vector<LaunchSessionEntry> sessions_;
  rt::Runtime runtime_;
  web_server::WebServerState state_;
};

TEST_F(LaunchSessions, BatchResolvesAgentsOnceAndSortsNewestFirst) {
  // The times 30, 30, 20 and 10 give the expected order, with claude's c-new ahead of codex's
  // x-tie at 30. If " Claude " were taken for a second agent, c-new and c-old would appear twice.
  sessions_ = {entry("claude", "c-old", 10), entry("claude", "c-new", 30),
               entry("codex", "x-mid", 20), entry("codex", "x-tie", 30)};
  EXPECT_EQ(ids(post(batch({"claude", " Claude ", "codex"}))),
            (std::vector<std::string>{"c-new", "x-tie", "x-mid", "c-old"}));
  // One folder given twice (with a trailing separator) is listed once.
  EXPECT_EQ(ids(post(batch({"codex"}, {project_.string(), project_.string() + "/"}))),
            (std::vector<std::string>{"x-tie", "x-mid"}));
  // Without agents the answer is an empty list, and the folder named beside them raises no error.
  EXPECT_EQ(post(batch({}, {"/nowhere"})).body, "[]");
  // One unknown agent fails the whole batch, though claude is known. The message quotes the name
  // trimmed but in its given case.
  const auto unknown = post(batch({"claude", "  NoSuchAgent "}));
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.body, "Unknown agent 'NoSuchAgent'");
  // A body that lacks workspace_paths gets 422, unlike the 400 for a well-formed body with an
  // unknown agent.
  EXPECT_EQ(post(R"({"agent_ids":[]})").status, 422u);
}

TEST_F(LaunchSessions, ItemsCarryTheirHostAndShortId) {
  sessions_ = {entry("claude", "0123456789abcdef", 5), entry("claude", "abc", 4)};
  // The fresh data directory has no such profile. The id is still reported, while the labels that
  // would come from the profile are absent.
  sessions_[1].profile_id = "deleted-profile";
  const auto answer = list("claude", "workspace_path=" + project_.string());
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const auto items = json::Json::parse(answer.body);
  ASSERT_EQ(items.size(), 2u);
  // Absent values are left out, as the shared record writes them.
  EXPECT_EQ(items[0].dump(),
            json::Json::parse(R"({"agent_id":"claude","host_agent_id":"claude",)"
                              R"("session_id":"0123456789abcdef","title":"t","workspace":")" +
                              fs::canonical(project_).string() +
                              R"(","updated_at":5,"short_id":"01234567","archived":false,)"
                              R"("active":false})")
                .dump());
  EXPECT_EQ(items[1]["short_id"], "abc");
  EXPECT_EQ(items[1]["host_profile_id"], "deleted-profile");
  EXPECT_FALSE(items[1].contains("host_profile_label"));
  EXPECT_FALSE(items[1].contains("host_provider_label"));
  // The test registers no workspace, so there is no thread that could host the session.
  EXPECT_FALSE(items[1].contains("thread_id"));
}

TEST_F(LaunchSessions, ArchiveHidesASessionUntilUnarchived) {
  sessions_ = {entry("claude", "s1", 2), entry("claude", "s2", 1)};
  const std::string where = "workspace_path=" + project_.string();
  EXPECT_EQ(archive(true, "claude", "s1").status, 204u);
  // Archiving twice gives the same 204, so a client may repeat the request.
  EXPECT_EQ(archive(true, "claude", "s1").status, 204u);
  EXPECT_EQ(ids(list("claude", where)), (std::vector<std::string>{"s2"}));
  // The archived session returns to its place by time: s1 at 2 comes before s2 at 1.
  const auto with_archived = list("claude", where + "&include_archived=true");
  EXPECT_EQ(ids(with_archived), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE(json::Json::parse(with_archived.body)[0]["archived"].get<bool>());
  // The agent id is trimmed and matched without regard to case here too, so this lifts the mark
  // set under "claude".
  EXPECT_EQ(archive(false, " CLAUDE", "s1").status, 204u);
  EXPECT_EQ(ids(list("claude", where)), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(archive(true, "nope", "s1").body, "Unknown agent 'nope'");
}

TEST(LaunchSessionHelpers, LimitsAndShortIds) {
  for (const auto& [given, limit] :
       {std::pair<std::optional<std::uint64_t>, std::size_t>{std::nullopt, 25},
        {0, 1},
        {1, 1},
        {99, 99},
        {100, 100},
        {1000, 100}})
    EXPECT_EQ(session_limit(given), limit);
  EXPECT_EQ(short_session_id("0123456789abcdef"), "01234567");
  EXPECT_EQ(short_session_id("abc"), "abc");
  // The input is nine two-byte characters and the result eight of them, 16 bytes. Cutting after
  // eight bytes would leave only four.
  EXPECT_EQ(
      short_session_id("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
}

}  // namespace
}  // namespace qb::server::api::sessions
