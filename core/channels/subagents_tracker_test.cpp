// Test label: concurrent

#include "core/channels/subagents_tracker.h"

#include <gtest/gtest.h>

#include "core/rt/runtime.h"

namespace qb::channels::subagents {
namespace {

using agent_protocol::AgentProtocolOutcome;
using agent_protocol::ScanResult;
using boost::asio::awaitable;
using workspace::threads::ThreadAgent;
using workspace::threads::ThreadAgentStatus;

// Sets only the two ids check_report compares; report() must name the same ones to be accepted.
ThreadAgent subagent() {
  ThreadAgent agent;
  agent.id = workspace::ThreadAgentId("ta-1");
  agent.turn_id = "turn-2";
  return agent;
}

// The summary goes into the JSON unescaped, so a caller who wants a newline in it passes a
// backslash and an n for the parser to turn into one. The doubled braces are fmt's escape for
// single ones.
std::string report(std::string_view status, std::string_view summary,
                   std::string_view turn_id = "turn-2") {
  return fmt::format(
      R"({{"protocol":"qb-agent-protocol","kind":"report","turn_id":"{}","from_agent_id":"ta-1","status":"{}","summary":"{}","files_changed":["a.cpp"],"notes":[]}})",
      turn_id, status, summary);
}

std::string wrapped(std::string_view block) {
  return "<qb-agent-protocol>" + std::string(block) + "</qb-agent-protocol>";
}

class TrackerTest : public ::testing::Test {
 protected:
  // Must stay ahead of `tracker_`, whose initializer starts the owner on this runtime's executor.
  // Members are destroyed in reverse, so the tracker is let go before the runtime is.
  rt::Runtime runtime_;
  std::shared_ptr<SubagentReportTracker> tracker_ = new_tracker(runtime_.executor(), subagent());

  std::string feed(std::string session, std::string chunk) {
    // A failed call marks the test as failed, and value_or lets it go on with an empty text
    // instead of reading a value that is not there.
    auto got = runtime_.block_on(tracker_->feed(std::move(session), std::move(chunk)));
    EXPECT_TRUE(got.has_value());
    return got.value_or("");
  }
  StreamEnd finish(bool keep) {
    auto got = runtime_.block_on(tracker_->finish(keep));
    EXPECT_TRUE(got.has_value());
    return got.value_or(StreamEnd{});
  }
  std::expected<SubagentReportResult, std::string> read() {
    return runtime_.block_on(read_subagent_report(*tracker_));
  }
};

TEST_F(TrackerTest, NewTrackerHasNothingToReport) {
  // This finish keeps the outcome of an empty message, so the read below meets an outcome without
  // a block, not an empty optional; the text is the same for both.
  EXPECT_EQ(finish(true), (StreamEnd{std::nullopt, ScanResult{}}));
  EXPECT_EQ(read().error(), "subagent final response missing qb-agent-protocol report");
}

TEST_F(TrackerTest, KeepsTheLastMessagesBlockUntilReset) {
  // Text ahead of the block comes out of the same call that carries the block, and the block is
  // cut out with its markers.
  EXPECT_EQ(feed("s1", "All done. " + wrapped(report("completed", "did it"))), "All done. ");
  const StreamEnd end = finish(true);
  EXPECT_EQ(end.session_id, "s1");
  // The outcome holds only what stood between the markers, ready to be parsed.
  EXPECT_EQ(end.result.outcome, AgentProtocolOutcome::block(report("completed", "did it")));

  for (int i = 0; i < 2; ++i) {  // reading does not consume the outcome
    auto got = read();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->status, ThreadAgentStatus::Completed);
    EXPECT_EQ(got->error, std::nullopt);
    EXPECT_EQ(got->report["files_changed"][0], "a.cpp");
  }
  ASSERT_TRUE(runtime_.block_on(tracker_->reset()).has_value());
  EXPECT_EQ(read().error(), "subagent final response missing qb-agent-protocol report");
}

TEST_F(TrackerTest, AMessageNotKeptClearsTheLastResult) {
  feed("s1", wrapped(report("completed", "x")));
  finish(true);
  // The first report was valid and kept. If finish(false) left it in place, the read would return
  // `x` for a message that was not kept.
  feed("s1", wrapped(report("completed", "y")));
  finish(false);
  EXPECT_EQ(read().error(), "subagent final response missing qb-agent-protocol report");
}

TEST_F(TrackerTest, HeldTextIsShownAtFinishOrDiscardedByReset) {
  // `<qb` could be the start of the opening marker, so it is held until more text or the end of
  // the message decides.
  EXPECT_EQ(feed("s1", "look <qb"), "look ");
  // The message ended with the marker incomplete, so the three held characters come back as
  // trailing text, with no block found.
  EXPECT_EQ(finish(true), (StreamEnd{"s1", ScanResult{{}, "<qb"}}));

  EXPECT_EQ(feed("s2", "again <qb"), "again ");
  ASSERT_TRUE(runtime_.block_on(tracker_->reset()).has_value());
  // Reset forgot the held text and the session id.
  EXPECT_EQ(finish(true), (StreamEnd{std::nullopt, ScanResult{}}));
}

TEST_F(TrackerTest, SessionIdIsThatOfTheLastChunk) {
  feed("s1", "a");
  feed("s2", "b");
  // Both chunks belong to one unfinished message, yet the id follows the newer chunk.
  EXPECT_EQ(finish(true).session_id, "s2");
  EXPECT_EQ(finish(true).session_id, "s2");  // stays after a message ends
}

// Plays two attempts in the order the subagent's task needs: reset, chunks, finish, take.
TEST_F(TrackerTest, TakeReportGivesTheSubagentTaskItsVerdict) {
  runtime_.block_on(tracker_->begin_attempt());
  // The JSON receives a backslash and an n, which parse to a newline; trimming has to remove it
  // together with the spaces.
  feed("s1", wrapped(report("error", "  tests fail \\n")));
  finish(true);
  auto taken = runtime_.block_on(tracker_->take_report());
  auto* accepted = std::get_if<workspace::threads::runtime::subagents::AcceptedReport>(&taken);
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->status, ThreadAgentStatus::Error);
  EXPECT_EQ(accepted->last_error, "tests fail");

  runtime_.block_on(tracker_->begin_attempt());
  // The status `done` would be refused as well, but the words after the block already turn the
  // outcome into an error, and check_report passes that text on before it parses anything.
  feed("s1", wrapped(report("done", "x")) + " trailing words");
  finish(true);
  // `accepted` points into `taken` and must not be used after this assignment.
  taken = runtime_.block_on(tracker_->take_report());
  auto* rejected = std::get_if<workspace::threads::runtime::subagents::RejectedReport>(&taken);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->reason, agent_protocol::kNotFinalText);
}

// A tracker whose owner is gone, or drops its replies, fails with the owner's fixed texts; a
// reset carries on without a reply.
TEST(TrackerOwner, GoneOrSilentOwnerFailsWithFixedTexts) {
  rt::Runtime runtime;
  const rt::OwnerTexts texts{std::string(kOwnerGoneText), std::string(kOwnerReplyText)};
  {
    auto [handle, requests] = rt::owner_channel<TrackerRequest>(texts);
    // With the receiving end closed nobody can take a request, so calls fail at once, and for
    // reset too this is an error.
    requests.close();
    SubagentReportTracker tracker(subagent(), handle);
    EXPECT_EQ(runtime.block_on(tracker.feed("s", "x")).error(), kOwnerGoneText);
    EXPECT_EQ(runtime.block_on(tracker.reset()).error(), kOwnerGoneText);
  }
  auto [handle, requests] = rt::owner_channel<TrackerRequest>(texts);
  // The receiver is passed as a parameter, not captured: parameters live in the coroutine's frame,
  // while the lambda object itself is gone after this statement.
  auto silent = runtime.spawn([](rt::Receiver<TrackerRequest> rx) -> awaitable<void> {
    co_await rt::run_owner(std::move(rx), [](TrackerRequest) {});  // drops every reply
  }(std::move(requests)));
  SubagentReportTracker tracker(subagent(), handle);
  EXPECT_EQ(runtime.block_on(tracker.feed("s", "x")).error(), kOwnerReplyText);
  EXPECT_EQ(runtime.block_on(tracker.finish(true)).error(), kOwnerReplyText);
  // The owner's failure comes back before check_report is reached, so it does not look like a
  // missing report.
  EXPECT_EQ(runtime.block_on(read_subagent_report(tracker)).error(), kOwnerReplyText);
  EXPECT_TRUE(runtime.block_on(tracker.reset()).has_value());
}

TEST(HostProtocol, ScansTheHostStreamInOrder) {
  rt::Runtime runtime;
  const HostProtocol host = HostProtocol::start(runtime.executor());
  auto feed = [&](std::string chunk) {
    return runtime.block_on(host.feed("s1", std::move(chunk))).value();
  };
  // The opening marker is split here and the closing one in the next chunk, so both have to be
  // recognised across calls. The held part `<qb-agent-pro` must not show.
  EXPECT_EQ(feed("Assigning. <qb-agent-pro"), "Assigning. ");
  EXPECT_EQ(feed("tocol>{\"kind\":\"assignment\"}</qb-agent-"), "");
  // A newline after the closing marker is neither shown nor counted as trailing words, so the
  // block stays valid.
  EXPECT_EQ(feed("protocol>\n"), "");
  EXPECT_EQ(
      runtime.block_on(host.finish()).value(),
      (StreamEnd{"s1", ScanResult{AgentProtocolOutcome::block(R"({"kind":"assignment"})"), ""}}));
  // A message that ends inside an open block gives an error, not a partial block, and the chunk
  // after it is scanned as a fresh message.
  EXPECT_EQ(feed("<qb-agent-protocol>{"), "");
  EXPECT_EQ(runtime.block_on(host.finish()).value().result.outcome,
            AgentProtocolOutcome::error(std::string(agent_protocol::kNotClosedText)));
  EXPECT_EQ(feed("fresh message"), "fresh message");
}

struct ReportCase {
  const char* name;
  std::optional<AgentProtocolOutcome> outcome;
  std::string error;  // empty: accepted
};

TEST(CheckReport, ReturnsTheFirstFailure) {
  const auto block = [](std::string text) { return AgentProtocolOutcome::block(std::move(text)); };
  // The cases follow the order of the checks in check_report: each passes the checks ahead of the
  // one it fails, so a changed order shows up here.
  const ReportCase cases[] = {
      {"kept nothing", std::nullopt, "subagent final response missing qb-agent-protocol report"},
      {"no block", AgentProtocolOutcome::no_block(),
       "subagent final response missing qb-agent-protocol report"},
      {"envelope error passed on", AgentProtocolOutcome::error("boom"), "boom"},
      {"not an object", block("[]"), "qb-agent-protocol report must be a JSON object"},
      {"protocol missing", block(R"({"kind":"report"})"),
       "qb-agent-protocol report missing string field `protocol`"},
      {"kind wrong", block(R"({"protocol":"qb-agent-protocol","kind":"assignment"})"),
       "qb-agent-protocol report field `kind` expected `report`, got `assignment`"},
      {"earlier turn", block(report("completed", "x", "turn-1")),
       "qb-agent-protocol report field `turn_id` expected `turn-2`, got `turn-1`"},
      {"from another agent",
       block(
           R"({"protocol":"qb-agent-protocol","kind":"report","turn_id":"turn-2","from_agent_id":"ta-9"})"),
       "qb-agent-protocol report field `from_agent_id` expected `ta-1`, got `ta-9`"},
      {"status not a string",
       block(
           R"({"protocol":"qb-agent-protocol","kind":"report","turn_id":"turn-2","from_agent_id":"ta-1","status":1,"summary":"x"})"),
       "qb-agent-protocol report missing string field `status`"},
      {"summary checked before status", block(report("bogus", " \\t")),
       "qb-agent-protocol report missing non-empty `summary`"},
      {"status case matters", block(report("Completed", "x")),
       "qb-agent-protocol report has invalid status `Completed`; expected `completed` or `error`"},
      {"accepted", block(report("completed", "x")), ""},
  };
  for (const ReportCase& c : cases) {
    // The cases share the loop's lines, so the name is what tells them apart in a failure message.
    SCOPED_TRACE(c.name);
    auto got = check_report(c.outcome, "turn-2", "ta-1");
    if (c.error.empty())
      EXPECT_TRUE(got.has_value());
    else
      EXPECT_EQ(got.error(), c.error);
  }
  // Kept out of the table because the rest of the text comes from the JSON library; only the
  // prefix is fixed.
  auto bad = check_report(block("{oops"), "turn-2", "ta-1");
  EXPECT_TRUE(bad.error().starts_with("invalid qb-agent-protocol report JSON: ")) << bad.error();
}

}  // namespace
}  // namespace qb::channels::subagents
