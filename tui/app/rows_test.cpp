/*
 * Checks the row builders and option lines against literal expected values. Rows are compared
 * whole through the defaulted equality of Span and Style, so a changed width, colour or number of
 * spans fails. Channels run one record at a time from a table, while tunnels, agent runtimes and
 * workspaces pass several records in one call, which checks their order too.
 */
#include "tui/app/rows.h"

#include <gtest/gtest.h>

namespace qb::tui::app {
namespace {

using client::ChannelStatus;

const Style kBold{.bold = true};
const Style kDim{.dim = true};
// Repeats the helper of rows.cpp, whose own copy sits in an unnamed namespace and cannot be
// reached from here.
Style bold_in(Colour c) {
  return {.fg = c, .bold = true};
}

client::ChannelRuntime channel(std::string id, ChannelStatus status,
                               std::optional<std::string> version,
                               std::optional<std::string> reason) {
  client::ChannelRuntime c;
  c.instance_id = std::move(id);
  // A fixed value is enough, since channel_rows does not read the kind.
  c.kind = "k";
  c.status = status;
  c.version = std::move(version);
  c.reason = std::move(reason);
  return c;
}

TEST(DashboardRows, Channels) {
  struct Case {
    client::ChannelRuntime input;
    Row expected;
  };
  // Covers all five statuses and the difference between missing and empty: a missing version gives
  // "-" but an empty one "", and an empty reason adds no spans. The 20-letter id is kept whole
  // although its column is 14 wide.
  const std::vector<Case> cases = {
      {channel("tui", ChannelStatus::Running, "1.2", std::nullopt),
       {{"tui           ", kBold}, {"running     ", bold_in(Colour::Green)}, {"1.2", kDim}}},
      {channel("tg", ChannelStatus::NotStarted, std::nullopt, ""),
       {{"tg            ", kBold}, {"not-started ", bold_in(Colour::Gray)}, {"-", kDim}}},
      {channel("a-very-long-instance", ChannelStatus::Crashed, "", "exit 1"),
       {{"a-very-long-instance", kBold},
        {"crashed     ", bold_in(Colour::Red)},
        {"", kDim},
        {"  ", {}},
        {"exit 1", {.fg = Colour::Red}}}},
      {channel("s", ChannelStatus::Spawning, "v", std::nullopt),
       {{"s             ", kBold}, {"spawning    ", bold_in(Colour::Yellow)}, {"v", kDim}}},
      {channel("x", ChannelStatus::Stopped, "v", std::nullopt),
       {{"x             ", kBold}, {"stopped     ", bold_in(Colour::Gray)}, {"v", kDim}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channel_rows({c.input}), std::vector<Row>{c.expected}) << c.input.instance_id;
  }
  EXPECT_TRUE(channel_rows({}).empty());
}

TEST(DashboardRows, TunnelsAgentRuntimesAgentsAndWorkspaces) {
  // The url is missing, so the last column is a dash: the address inside the approval state is not
  // shown. The 17-letter status word is kept whole in a column of 10.
  client::TunnelRuntime awaiting{
      "cloudflare", std::nullopt, {client::TunnelAwaitingApproval{"https://x"}}, 5};
  // "failed" gets four spaces to reach 10, and the failure text "boom" does not appear in the row.
  client::TunnelRuntime failed{"ngrok", "https://n", {client::TunnelFailed{"boom"}}, 0};
  EXPECT_EQ(
      tunnel_rows({awaiting, failed}),
      (std::vector<Row>{
          {{"cloudflare    ", kBold}, {"awaiting-approval", bold_in(Colour::Yellow)}, {"-", kDim}},
          {{"ngrok         ", kBold}, {"failed    ", bold_in(Colour::Red)}, {"https://n", kDim}}}));

  auto runtime = [](std::optional<std::string> title, std::optional<std::string> name,
                    std::optional<std::string> cli, bool busy) {
    client::AgentRuntime r;
    r.thread_id = "t1";
    r.busy = busy;
    r.agent_title = std::move(title);
    r.agent_name = std::move(name);
    r.cli_kind = std::move(cli);
    return r;
  };
  // Two letters and 16 spaces fill the thread column of 18.
  const std::string t1 = "t1" + std::string(16, ' ');
  // In turn: without a title the name wins over the CLI kind, with none of the three a dash
  // appears, and an empty title still wins over a name.
  EXPECT_EQ(agent_runtime_rows({runtime(std::nullopt, "Name", "codex", false),
                                runtime(std::nullopt, std::nullopt, std::nullopt, true),
                                runtime("", "Name", "codex", false)}),
            (std::vector<Row>{{{t1, kBold}, {"idle    ", bold_in(Colour::Green)}, {"Name", kDim}},
                              {{t1, kBold}, {"busy    ", bold_in(Colour::Yellow)}, {"-", kDim}},
                              {{t1, kBold}, {"idle    ", bold_in(Colour::Green)}, {"", kDim}}}));

  // Widths count code points: seven wide characters take seven more spaces.
  EXPECT_EQ(agent_rows({{"漢字漢字漢字漢", "Wide", "d"}}),
            (std::vector<Row>{{{"漢字漢字漢字漢       ", kBold}, {"Wide", kDim}}}));
  // Only is_default adds the suffix; the other flag, set on the second workspace, changes nothing.
  EXPECT_EQ(workspace_rows({{"/w", true, false}, {"/b", false, true}}),
            (std::vector<Row>{{{"/w", kBold}, {"  (default)", kDim}}, {{"/b", kBold}}}));
}

TEST(DashboardRows, NumberedOptionLines) {
  // The four options cover a distinct name, a missing one, one equal to the id, and one that
  // differs from it only in case.
  EXPECT_EQ(permission_option_lines({{"allow_once", "Allow once"},
                                     {"reject_once", std::nullopt},
                                     {"allow_always", "allow_always"},
                                     {"reject_always", "Reject_always"}}),
            (std::vector<std::string>{"1 Allow once (allow_once)", "2 reject_once",
                                      "3 allow_always", "4 Reject_always (reject_always)"}));
  const std::vector<ModeOption> modes = {{"default", "Default"}, {"plan", "Plan"}};
  EXPECT_EQ(mode_option_lines(modes, "plan"),
            (std::vector<std::string>{"1 Default (default)", "2 Plan (plan) *"}));
  EXPECT_EQ(mode_option_lines(modes, "other"),
            (std::vector<std::string>{"1 Default (default)", "2 Plan (plan)"}));
  // Two options with the same value are both marked as current.
  EXPECT_EQ(mode_option_lines({{"a", "A"}, {"a", "B"}}, "a"),
            (std::vector<std::string>{"1 A (a) *", "2 B (a) *"}));
  EXPECT_EQ(mode_usage(std::nullopt), "Usage: /mode default|plan|accept|bypass|dontask");
  EXPECT_EQ(mode_usage("listing"), "listing");
  EXPECT_TRUE(permission_option_lines({}).empty());
}

}  // namespace
}  // namespace qb::tui::app
