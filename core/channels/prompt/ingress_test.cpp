// Test label: concurrent

#include "core/channels/prompt/ingress.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/channels/prompt/ingress_test_support.h"
#include "core/testing/fake_acp.h"
#include "core/testing/files.h"

namespace qb::channels::prompt {
namespace {

using ingress::PromptResult;
using testing::IngressTest;
using testing::PromptOutcome;
using testing::system_texts;
using testing::turn_statuses;

TEST(ClassifyThreadError, OnlyTheAgentsOwnErrorsCloseTheThread) {
  struct Case {
    int code;
    std::string message;
    std::optional<std::string> reason;
  };
  const std::string auth = "agent authentication required";
  const std::string closed = "workspace thread already closed";
  const Case cases[] = {
      {-32000, "Authentication required", auth},
      {-32000, "login first", auth},
      {-32603, "upstream said: AUTHENTICATION REQUIRED now", auth},
      {-32603, "workspace thread is closed", closed},
      {-32603, "Workspace Thread Is Closed", closed},
      {-32603, "workspace thread is closed.", std::nullopt},
      {-32603, "thread runtime stopped", std::nullopt},
      {-32602, "Unknown agent 'x'", std::nullopt},
      // The ingress's refusals share the code but are no fault of the thread.
      {-32000, std::string(ingress::kBusyText), std::nullopt},
      {-32000, std::string(ingress::kStoppedText), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_thread_error(acp::AcpError{c.code, c.message, std::nullopt}), c.reason)
        << c.code << " " << c.message;
  }
}

TEST(IngressErrorDisplay, MessageOrCodeThenData) {
  EXPECT_EQ(ingress::error_display({-32603, "boom", std::nullopt}), "boom");
  EXPECT_EQ(ingress::error_display({-32000, "", std::nullopt}), "-32000");
  EXPECT_EQ(ingress::error_display({-32602, "bad", json::Json{{"field", "x"}}}),
            R"(bad: {"field":"x"})");
}

TEST(BuildPromptContent, TextFirstThenAcceptedAttachments) {
  EXPECT_EQ(build_prompt_content("", {}, std::nullopt), json::Json::array());
  const std::vector<ChannelAttachment> attachments = {
      {"https://example.com/a.png", "a.png", "image/png", 3},
      {"../escape", "bad", "", std::nullopt},
  };
  auto content = build_prompt_content("look", attachments, std::nullopt);
  ASSERT_EQ(content.size(), 2u) << content.dump();
  EXPECT_EQ(content[0], (json::Json{{"type", "text"}, {"text", "look"}}));
  EXPECT_EQ(content[1]["type"], "resource_link");
  EXPECT_EQ(content[1]["uri"], "https://example.com/a.png");
}

// One route: a running prompt and 16 waiting ones fill the lane; the next is refused busy and
// the 16 then run in dispatch order. The route is announced active once and inactive once.
TEST_F(IngressTest, SeventeenthWaitingInputIsRefusedBusyAndTheRestRunInOrder) {
  std::vector<rt::OneshotReceiver<PromptResult>> replies;
  replies.push_back(prompt_job(route_, "p0"));
  ASSERT_TRUE(wait_prompts(1));
  for (int i = 1; i <= 16; ++i) replies.push_back(prompt_job(route_, "p" + std::to_string(i)));

  auto refused = prompt_job(route_, "p17");
  auto busy = answer(refused);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, -32000);
  EXPECT_EQ(busy.error().text, ingress::kBusyText);
  // A chat message on the full lane is told so, answering its own message.
  chat(route_, "hello", "msg-9");

  for (std::size_t i = 0; i <= 16; ++i) {
    ASSERT_TRUE(wait_prompts(i + 1)) << i;
    end_turn(i);
    auto result = answer(replies[i]);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ((*result)["stopReason"], "end_turn");
  }
  std::vector<std::string> expected;
  for (int i = 0; i <= 16; ++i) expected.push_back("p" + std::to_string(i));
  EXPECT_EQ(prompt_texts(), expected);

  std::vector<ChannelOutput> seen;
  ASSERT_TRUE(wait_outputs([](const auto& s) { return turn_statuses(s).size() >= 2; }, seen));
  EXPECT_EQ(turn_statuses(seen), (std::vector<bool>{true, false}));
  const auto texts = system_texts(seen);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].first, ingress::kBusyText);
  EXPECT_EQ(texts[0].second, "msg-9");
}

// A cancel asks the runtime to cancel the running turn, skips every waiting input (a prompt job
// ends cancelled, a chat message disappears) and leaves later inputs alone.
TEST_F(IngressTest, CancelStopsTheRunningTurnAndSkipsWaitingInputs) {
  auto running = prompt_job(route_, "first");
  ASSERT_TRUE(wait_prompts(1));
  auto waiting = prompt_job(route_, "second");
  chat(route_, "third");
  chat(route_, "/stop");  // never enters the lane

  auto first = answer(running);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ((*first)["stopReason"], "cancelled");
  auto second = answer(waiting);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["stopReason"], "cancelled");
  EXPECT_GE(fake_->cancels, 1);

  auto later = prompt_job(route_, "fourth");
  ASSERT_TRUE(wait_prompts(2));
  end_turn(1);
  auto fourth = answer(later);
  ASSERT_TRUE(fourth);
  EXPECT_EQ((*fourth)["stopReason"], "end_turn");
  EXPECT_EQ(prompt_texts(), (std::vector<std::string>{"first", "fourth"}));
}

// A cancel for a route without a lane still reaches the route's runtime.
TEST_F(IngressTest, CancelWithoutALaneReachesTheRoutesRuntime) {
  auto runtime = run(manager_->open_route(route_)).value();
  auto direct =
      runtime_.spawn(runtime->send_prompt(route_, std::nullopt, testing::text_content("outside"),
                                          std::make_shared<qb::testing::QuietHandler>()));
  ASSERT_TRUE(wait_prompts(1));
  ingress::request_cancel(ingress_, route_);
  auto outcome = run(rt::with_timeout(std::chrono::seconds(10), direct.join()));
  ASSERT_TRUE(outcome && *outcome);
  ASSERT_TRUE(**outcome);
  EXPECT_EQ((***outcome)["stopReason"], "cancelled");
}

TEST_F(IngressTest, EmptyContentEndsTheTurnWithoutOpeningAThread) {
  auto reply = [&] {
    auto [tx, rx] = rt::oneshot<PromptResult>();
    ingress::dispatch(
        ingress_, route_,
        ingress::LaneInput{ingress::PromptJob{json::Json::array(), {}, std::move(tx)}});
    return std::move(rx);
  }();
  auto result = answer(reply);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["stopReason"], "end_turn");
  chat(route_, "");
  run(ingress::shutdown(ingress_));
  EXPECT_FALSE(std::filesystem::exists(threads_log()));
  EXPECT_TRUE(fake_->starts.empty());
}

// A cancel while the host is still starting ends the input cancelled; no prompt is sent.
TEST_F(IngressTest, CancelDuringHostStartEndsCancelledWithoutAPrompt) {
  auto [open_gate, gate] = rt::oneshot<std::monostate>();
  fake_->start_gate = std::make_shared<rt::OneshotReceiver<std::monostate>>(std::move(gate));
  auto reply = prompt_job(route_, "never sent");
  ASSERT_TRUE(fake_->wait([](auto& f) { return f.starts.size() == 1; }));
  ingress::request_cancel(ingress_, route_);
  auto result = answer(reply);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ((*result)["stopReason"], "cancelled");
  EXPECT_EQ(prompt_texts().size(), 0u);
}

// Only an agent's own error closes the route's thread; the next prompt opens a new one.
TEST_F(IngressTest, AgentErrorsThatLeaveTheThreadUnusableCloseIt) {
  struct Case {
    acp::AcpError error;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {{-32000, "Authentication required", std::nullopt}, "agent authentication required"},
      {{-32603, "WORKSPACE THREAD IS CLOSED", std::nullopt}, "workspace thread already closed"},
      {{-32603, "model overloaded", std::nullopt}, std::nullopt},
      {{-32000, std::string(ingress::kBusyText), std::nullopt}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    RouteKey route = route_;
    route.chat_id = "chat-" + std::to_string(++n);
    fake_->answer = PromptOutcome(std::unexpected(c.error));
    auto reply = prompt_job(route, "go");
    auto result = answer(reply);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);

    auto attachment = run(manager_->find_route_attachment(route)).value();
    EXPECT_EQ(attachment.has_value(), !c.reason) << c.error.text;
    bool closed_with_reason = false;
    for (const auto& line : qb::testing::read_json_lines(threads_log())) {
      if (line["event"] == "closed" && c.reason && line.value("reason", "") == *c.reason)
        closed_with_reason = true;
    }
    EXPECT_EQ(closed_with_reason, c.reason.has_value()) << c.error.text;
  }
}

// A chat message that fails tells its route "❌ " and the error, answering the message.
TEST_F(IngressTest, FailedChatMessageIsToldToTheRoute) {
  fake_->answer = PromptOutcome(std::unexpected(acp::AcpError{-32603, "model overloaded", {}}));
  chat(route_, "hi", "msg-1");
  std::vector<ChannelOutput> seen;
  ASSERT_TRUE(wait_outputs([](const auto& s) { return !system_texts(s).empty(); }, seen));
  EXPECT_EQ(system_texts(seen)[0].first, "❌ model overloaded");
  EXPECT_EQ(system_texts(seen)[0].second, "msg-1");
}

// Shutdown completes at once without lanes and after the last lane otherwise; afterwards
// every input is refused as stopped (a chat message silently).
TEST_F(IngressTest, ShutdownWaitsForLanesAndThenRefusesInputs) {
  auto idle = ingress::start(runtime_.executor(), manager_, *host_);
  run(ingress::shutdown(idle));  // no lane: completes at once

  auto running = prompt_job(route_, "busy");
  ASSERT_TRUE(wait_prompts(1));
  auto done = runtime_.spawn(ingress::shutdown(ingress_));
  // The shutdown cancels the running turn; its lane then ends and the shutdown completes.
  auto result = answer(running);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["stopReason"], "cancelled");
  ASSERT_TRUE(run(rt::with_timeout(std::chrono::seconds(10), done.join())));

  chat(route_, "late chat");
  auto after = prompt_job(route_, "late");  // queued behind the chat message
  auto refused = answer(after);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, -32000);
  EXPECT_EQ(refused.error().text, ingress::kStoppedText);
  EXPECT_TRUE(system_texts(take_outputs()).empty());
  EXPECT_EQ(prompt_texts().size(), 1u);
}

// Once the owner is gone a prompt job is answered stopped instead of being dropped.
TEST_F(IngressTest, ClosedOwnerQueueAnswersStopped) {
  auto [tx, rx] = rt::unbounded_channel<ingress::IngressCommand>();
  { auto dropped = std::move(rx); }
  auto orphan = std::make_shared<ingress::PromptIngress>(runtime_.executor(), manager_, *host_,
                                                         std::move(tx));
  auto [reply_tx, reply_rx] = rt::oneshot<PromptResult>();
  EXPECT_FALSE(ingress::dispatch(
      orphan, route_,
      ingress::LaneInput{ingress::PromptJob{testing::text_content("x"), {}, std::move(reply_tx)}}));
  auto result = answer(reply_rx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (acp::AcpError{-32000, std::string(ingress::kStoppedText), {}}));
}

// A slash command never reaches the thread's agent: its answer is the input's answer, and a chat
// route is told a command's error as "❌ " and the error.
TEST_F(IngressTest, SlashCommandsAreAnsweredWithoutReachingTheAgent) {
  auto status = prompt_job(route_, "/status", "m-1");
  auto answered = answer(status);
  ASSERT_TRUE(answered) << answered.error().text;
  chat(route_, "/agent --switch nosuch", "m-2");
  std::vector<ChannelOutput> seen;
  ASSERT_TRUE(wait_outputs(
      [](const auto& s) {
        return std::ranges::any_of(system_texts(s),
                                   [](const auto& t) { return t.second == "m-2"; });
      },
      seen));
  const auto texts = system_texts(seen);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_TRUE(texts[0].first.starts_with("Status:\n")) << texts[0].first;
  EXPECT_EQ(texts[0].second, "m-1");
  EXPECT_EQ(texts.back(), std::make_pair(std::string("❌ Unknown agent 'nosuch'"),
                                         std::optional<std::string>("m-2")));
  EXPECT_TRUE(prompt_texts().empty());
}

// A prompt still queued for the owner when the last handle goes is answered stopped.
TEST_F(IngressTest, PromptQueuedWhenTheLastHandleGoesIsAnsweredStopped) {
  auto [tx, rx] = rt::oneshot<PromptResult>();
  // On the runtime thread, so that the owner cannot take the prompt before the handle is gone.
  run([&]() -> boost::asio::awaitable<void> {
    ingress::dispatch(
        ingress_, route_,
        ingress::LaneInput{ingress::PromptJob{testing::text_content("x"), {}, std::move(tx)}});
    ingress_.reset();
    co_return;
  }());
  auto result = answer(rx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (acp::AcpError{-32000, std::string(ingress::kStoppedText), {}}));
  EXPECT_TRUE(fake_->starts.empty());
}

// Inputs that keep arriving while earlier ones run keep one lane: the report of a finished input
// that is not the last one dispatched is ignored, so the route is announced active and inactive
// once. After the lane retired, the next input opens a fresh lane, announced again.
TEST_F(IngressTest, LaneStaysWhileInputsArriveAndComesBackAfterRetiring) {
  auto a = prompt_job(route_, "a");
  ASSERT_TRUE(wait_prompts(1));
  auto b = prompt_job(route_, "b");
  end_turn(0);
  ASSERT_TRUE(answer(a));
  ASSERT_TRUE(wait_prompts(2));
  auto c = prompt_job(route_, "c");  // dispatched while b runs
  end_turn(1);
  ASSERT_TRUE(answer(b));
  ASSERT_TRUE(wait_prompts(3));
  end_turn(2);
  ASSERT_TRUE(answer(c));
  std::vector<ChannelOutput> seen;
  ASSERT_TRUE(wait_outputs([](const auto& s) { return turn_statuses(s).size() >= 2; }, seen));

  auto d = prompt_job(route_, "d");
  ASSERT_TRUE(wait_prompts(4));
  end_turn(3);
  ASSERT_TRUE(answer(d));
  ASSERT_TRUE(wait_outputs([](const auto& s) { return turn_statuses(s).size() >= 4; }, seen));
  EXPECT_EQ(turn_statuses(seen), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(prompt_texts(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace qb::channels::prompt
